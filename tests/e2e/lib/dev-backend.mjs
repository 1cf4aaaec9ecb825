// The development back end as a child process for a test: the store back end, the sync service, the
// control API and the printer double on free loopback ports, with its state in memory unless a
// folder is given, and a small client of its control API.
//
//   const backend = await startDevBackend({ seed: 'demo' });
//   await backend.control.armFault({ server: 'api', kind: 'status', status: 503 });
//   ... the till against backend.urls.api and backend.urls.sync ...
//   const { entries } = await backend.control.log(0, 0);
//   await backend.stop();
//
// For the till's journeys, `startTillBackend()` runs it where a development build of the till sends
// its requests (the ports of frontend/src/lib/endpoints.local.json), with a fresh demo store kept in
// a folder of its own, so that `restart()` brings it back on the same ports with the same state:
//
//   const backend = await startTillBackend();
//   await backend.stop();              // the till goes offline
//   await backend.restart();           // and comes back to the store as it was
//   await backend.close();             // stopped, and its folder removed
//
// Those ports are the same for every checkout on the machine, so `startTillBackend()` first takes a
// machine-wide lock and holds it until `close()`, through stops and restarts: another run of the
// journeys (or a benchmark) waits for it instead of taking the ports while this one's back end is
// stopped.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const CLI = fileURLToPath(new URL('../../../tools/dev-backend/cli.mjs', import.meta.url));
const LOCAL_ENDPOINTS = new URL('../../../frontend/src/lib/endpoints.local.json', import.meta.url);
const START_LIMIT = 20000;
const STOP_LIMIT = 5000;

export class ControlError extends Error {
  constructor(method, path, status, body) {
    super(`${method} ${path}: ${status} ${body && body.error ? body.error : JSON.stringify(body)}`);
    this.status = status;
    this.body = body;
  }
}

// A JSON client of the control API; a status other than 2xx throws a ControlError.
export function controlClient(base) {
  async function call(method, path, body) {
    const response = await fetch(base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    const parsed = text ? JSON.parse(text) : null;
    if (!response.ok) throw new ControlError(method, path, response.status, parsed);
    return parsed;
  }
  const query = (params) =>
    Object.entries(params)
      .filter(([, v]) => v !== undefined && v !== null)
      .map(([k, v]) => `${k}=${encodeURIComponent(v)}`)
      .join('&');
  return {
    get: (path) => call('GET', path),
    post: (path, body = {}) => call('POST', path, body),
    patch: (path, body) => call('PATCH', path, body),
    put: (path, body) => call('PUT', path, body),
    delete: (path) => call('DELETE', path),
    // Entries after `after`, waiting up to `wait` ms for one; filter: { server, type }.
    log: (after = 0, wait = 0, filter = {}) => call('GET', `/log?${query({ after, wait, ...filter })}`),
    armFault: async (spec) => (await call('POST', '/faults', spec)).id,
    clearFaults: () => call('DELETE', '/faults'),
    streams: async () => (await call('GET', '/streams')).streams,
    // Waits until exactly `count` streams are open; a ControlError of status 408 when they are not.
    waitStreams: async (count, ms = 10000) => (await call('GET', `/streams/wait?count=${count}&timeout=${ms}`)).streams,
    // With a patch, applies it; without, reads the settings. Either way gives them all.
    settings: (patch) => (patch === undefined ? call('GET', '/settings') : call('PATCH', '/settings', patch)),
    printerJobs: async () => (await call('GET', '/printer/jobs')).jobs,
    stopServers: (names) => call('POST', '/servers/stop', { servers: names }),
    startServers: (names) => call('POST', '/servers/start', { servers: names }),
    reset: (seed) => call('POST', '/reset', seed === undefined ? {} : { seed }),
  };
}

// Reads the first line of a stream, or fails when the process ends first or the limit passes.
function firstLine(child, stderr) {
  return new Promise((resolve, reject) => {
    let text = '';
    const fail = (why) => {
      clearTimeout(timer);
      reject(new Error(`the development back end ${why}: ${stderr()}`));
    };
    const timer = setTimeout(() => fail(`gave no ports in ${START_LIMIT} ms`), START_LIMIT);
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        child.removeListener('exit', onExit);
        resolve(text.slice(0, end));
      }
    });
    const onExit = (code, signal) => fail(`exited (${signal ?? code}) before it gave its ports`);
    child.once('exit', onExit);
  });
}

// options: seed ('demo', 'large', 'empty'), state (a folder; default in memory), syncBase ('/x/'),
// ports ({ api, sync, control, printer }; each left out is any free one), extraArgs (more options of
// tools/dev-backend/cli.mjs).
export async function startDevBackend({ seed, state, syncBase, ports: wanted = {}, extraArgs = [] } = {}) {
  const port = (name) => String(wanted[name] ?? 0);
  const args = [
    CLI,
    '--state',
    state ?? 'none',
    '--api-port',
    port('api'),
    '--sync-port',
    port('sync'),
    '--control-port',
    port('control'),
    '--printer-port',
    port('printer'),
  ];
  if (seed !== undefined) args.push('--seed', seed);
  if (syncBase !== undefined) args.push('--sync-base', syncBase);
  args.push(...extraArgs);
  const child = spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  child.stdout.setEncoding('utf8');
  let stdout = '';
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
  });
  const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal }));
  let ports;
  try {
    ports = JSON.parse(await firstLine(child, () => stderr));
  } catch (error) {
    child.kill('SIGKILL');
    throw error;
  }
  const origin = (port) => `http://127.0.0.1:${port}`;
  const urls = {
    api: origin(ports.api),
    // With the base path, without its last slash: the till appends its own paths to it.
    sync: origin(ports.sync) + (syncBase ?? '/').replace(/\/$/, ''),
    control: origin(ports.control),
  };
  const options = { seed, state, syncBase, extraArgs };
  return {
    ports,
    options,
    urls,
    control: controlClient(urls.control),
    pid: child.pid,
    stderr: () => stderr,
    // Everything it wrote on standard output, the line of its ports first.
    stdout: () => stdout,
    // Ends the back end as its tests do: its standard input closes; SIGTERM, then SIGKILL, if it
    // does not go. Gives how it exited.
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.stdin.end();
        const timers = [];
        const escalate = (signal, ms) => timers.push(setTimeout(() => child.kill(signal), ms));
        escalate('SIGTERM', STOP_LIMIT);
        escalate('SIGKILL', 2 * STOP_LIMIT);
        const outcome = await exited;
        timers.forEach(clearTimeout);
        return outcome;
      }
      return exited;
    },
  };
}

// The ports a development build of the till talks to: its back end's and its sync service's.
export function tillPorts() {
  const endpoints = JSON.parse(fs.readFileSync(LOCAL_ENDPOINTS, 'utf8'));
  const portOf = (url) => Number(new URL(url).port);
  return { api: portOf(endpoints.API_BASE_URL), sync: portOf(endpoints.SYNC_SERVICE_URL) };
}

// A listening socket in Linux's abstract namespace: the kernel lets one process hold the name and
// frees it when that process ends, however it ends, so no stale lock outlives a crashed run.
const TILL_PORTS_LOCK = '\0quorvel-till-ports';
const LOCK_WAIT = 600000;

async function lockTillPorts() {
  const deadline = Date.now() + LOCK_WAIT;
  for (let said = false; ; said = true) {
    const server = net.createServer();
    const error = await new Promise((resolve) => {
      server.once('error', resolve);
      server.listen(TILL_PORTS_LOCK, () => resolve(null));
    });
    if (!error) {
      // Held for the process's life at most: it keeps nothing running by itself.
      server.unref();
      return () => new Promise((resolve) => server.close(() => resolve()));
    }
    if (error.code !== 'EADDRINUSE') throw error;
    if (Date.now() > deadline)
      throw new Error(`the till's back-end ports stayed locked by another run for ${LOCK_WAIT} ms`);
    if (!said)
      process.stderr.write("the till's back-end ports are held by another run on this machine; waiting for them\n");
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

// The back end on the till's ports with a fresh store (seed 'demo' unless given) in a new folder.
// `stop()` ends the process and keeps the folder; `restart()` starts it again on all the same ports
// (control and printer included) from that folder; `close()` stops it, removes the folder and lets
// the ports go to the next run.
export async function startTillBackend({ seed = 'demo', extraArgs = [] } = {}) {
  const unlock = await lockTillPorts();
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-e2e-backend-'));
  let current;
  try {
    current = await startDevBackend({ seed, state, ports: tillPorts(), extraArgs });
  } catch (error) {
    fs.rmSync(state, { recursive: true, force: true });
    await unlock();
    throw error;
  }
  const fixedPorts = { ...current.ports };
  // What the processes before a restart wrote, so that the console of the whole run can be read.
  let earlierConsole = '';
  const handle = {
    get ports() {
      return current.ports;
    },
    get urls() {
      return current.urls;
    },
    get control() {
      return current.control;
    },
    get pid() {
      return current.pid;
    },
    stderr: () => current.stderr(),
    // Standard output and error of every process of this back end so far, restarts included.
    console: () => earlierConsole + current.stdout() + current.stderr(),
    stateDir: state,
    // Entries of the request log after `after` (the api and sync servers'), with the filter of
    // controlClient's log.
    requests: async (filter = {}, after = 0) => (await current.control.log(after, 0, filter)).entries,
    // The sequence number of the log's last entry: the `after` of a step's own requests.
    lastSeq: async () => (await current.control.log(0, 0)).last,
    // A table's rows as the back end holds them now, each with its `id`.
    rows: async (table) => (await current.control.get(`/state/rows?table=${encodeURIComponent(table)}`)).rows,
    printerJobs: () => current.control.printerJobs(),
    stop: () => current.stop(),
    async restart() {
      await current.stop();
      earlierConsole += current.stdout() + current.stderr();
      current = await startDevBackend({ seed, state, ports: fixedPorts, extraArgs });
      return handle;
    },
    async close() {
      try {
        await current.stop();
        fs.rmSync(state, { recursive: true, force: true });
      } finally {
        await unlock();
      }
    },
  };
  return handle;
}
