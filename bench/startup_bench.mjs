// Start-up of the till, process start to the first contentful paint of its start screen, without
// WebDriver: the program is started as a cashier's machine starts it, on an Xvfb display of the
// bench's own, with its test probes on (QUORVEL_TEST_PROBES=1, a build with the CMake option of
// that name: every Debug build, or a Release build configured with -DQUORVEL_TEST_PROBES=ON). The
// shell then writes one line on standard error once the page has painted (shell/test_probes.hpp):
// the paint and every stage of start-up, in milliseconds after the process started as the kernel
// counts it (its start time, in ticks of 10 ms).
//
// Cold here means a new process with fresh data, cache and config folders each time: no storage,
// local storage or caches of the webview, nothing of the page's earlier runs. It does not mean an
// empty page cache: dropping that takes root and slows every other process on the machine, and a
// till is started again and again from the same disk. One start before the timed ones, not
// counted, brings the program's files into the page cache so that the first timed start is like
// the others.
//
// Each start ends with SIGTERM to the program once its line is read; the webview's helpers, in the
// program's process group, are waited for before the next start.
//
// The full run (Release, optimised as shipped, with the probes):
//   cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_TEST_PROBES=ON && \
//     cmake --build build-release -j3 --target quorvel-till && \
//     node bench/startup_bench.mjs build-release/src/app/quorvel-till
// tests/e2e/startup_paint.test.mjs runs a short one in the Debug build.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { groupMembers } from '../tests/e2e/lib/processes.mjs';
import { startXvfb } from '../tests/e2e/lib/webdriver.mjs';

export const FULL_STARTS = 20;
export const PAINT_LINE = /^startup-paint (\{.*\})$/;

// The stages in the order they happen, each with the span that ends at it.
export const STAGES = [
  ['main', 'process start to main() (the program and its libraries loaded)'],
  ['context', 'the application context (start-up on its own thread)'],
  ['gtk', 'GTK initialised, the display opened'],
  ['plugins', "the plugins' set-up hooks"],
  ['webview', 'window and webview built'],
  ['window', 'window shown, the page asked for'],
  ['first_asset', 'WebKit web process start and navigation, to the first asset request'],
  ['last_asset', 'asset serving, first request to the last answer before the paint'],
  ['paint', "the page's script until the first contentful paint"],
];

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
export const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(probe, limit, what) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} within ${limit} ms`);
    await sleep(20);
  }
}

// Starts the program once in fresh folders and gives what its paint line says, with every line it
// wrote on standard error (`stderr`). `env` is added to the program's environment.
export async function startOnce({ binary, display, env = {}, limit = 60000 }) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-startup-'));
  const till = spawn(binary, [], {
    env: {
      ...process.env,
      DISPLAY: display,
      XDG_DATA_HOME: path.join(home, 'data'),
      XDG_CACHE_HOME: path.join(home, 'cache'),
      XDG_CONFIG_HOME: path.join(home, 'config'),
      QUORVEL_SHELL_OPENER_RECORD: path.join(home, 'opened-urls.txt'),
      ...env,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true, // a process group of its own, which the webview's helpers join
  });
  let stderr = '';
  let exited = null;
  till.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  till.on('exit', (code, signal) => {
    exited = { code, signal };
  });
  try {
    const line = await waitFor(
      () => {
        if (exited) throw new Error(`the program ended (${JSON.stringify(exited)}) before its paint line:\n${stderr}`);
        return stderr.split('\n').find((text) => PAINT_LINE.test(text));
      },
      limit,
      `no paint line:\n${stderr}\nnot written`,
    );
    return { stages: JSON.parse(PAINT_LINE.exec(line)[1]), stderr };
  } finally {
    if (!exited) {
      till.kill('SIGTERM');
      await once(till, 'exit');
    }
    const group = till.pid;
    try {
      await waitFor(() => groupMembers(group).length === 0, 10000, 'the helpers did not end');
    } catch {
      try {
        process.kill(-group, 'SIGKILL');
      } catch {
        // the last of them went meanwhile
      }
      await waitFor(() => groupMembers(group).length === 0, 10000, 'the helpers did not end after SIGKILL');
    }
    fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

// The spans between the stages of one start: each stage's time less the one before it.
export function spans(stages) {
  const out = {};
  let before = 0;
  for (const [key] of STAGES) {
    out[key] = stages[key] - before;
    before = stages[key];
  }
  return out;
}

// With `against` (another build of the program, e.g. one from before a change), its starts are
// taken in turn with the program's, the order swapped every pair, so that both see the same load.
// `warmUp: false` leaves out the start that is not counted (a short run that checks the figures
// rather than times them).
export async function runStartupBench({ binary, against, starts = FULL_STARTS, warmUp = true, log = console.log }) {
  const programs = against ? [binary, against] : [binary];
  for (const program of programs) if (!program || !fs.existsSync(program)) throw new Error(`no program at ${program}`);
  const display = await startXvfb();
  const runs = programs.map(() => []);
  const start = async (program) => (await startOnce({ binary: program, display: display.name, env: { QUORVEL_TEST_PROBES: '1' } })).stages;
  try {
    if (warmUp) for (const program of programs) await start(program);
    for (let i = 0; i < starts; i += 1) {
      const order = i % 2 ? [...programs.keys()].reverse() : [...programs.keys()];
      for (const k of order) runs[k].push(await start(programs[k]));
    }
  } finally {
    await display.stop();
  }
  const result = summarise(runs[0]);
  report(result, log);
  if (against) {
    result.against = summarise(runs[1]);
    log(`against ${against}, the same turns:`);
    report(result.against, log);
    log(`ratio of the medians, this program / the other: ${(result.median / result.against.median).toFixed(2)}`);
  }
  return result;
}

export function summarise(runs) {
  const paints = runs.map((r) => r.paint).sort((a, b) => a - b);
  const fromMain = runs.map((r) => r.paint - r.main);
  const split = {};
  for (const [key] of STAGES) split[key] = median(runs.map((r) => spans(r)[key]));
  return {
    runs,
    median: median(paints),
    p90: percentile(paints, 90),
    medianFromMain: median(fromMain),
    split,
    loadStarted: median(runs.map((r) => r.load_started - r.window)),
    serving: median(runs.map((r) => r.serving)),
    assets: median(runs.map((r) => r.assets)),
  };
}

function report(r, log) {
  const ms = (v) => `${v.toFixed(1)} ms`;
  log(`start-up, ${r.runs.length} cold starts (fresh data, cache and config folders; program files in the page cache):`);
  log(`  process start to first contentful paint: median ${ms(r.median)}, p90 ${ms(r.p90)} (goal: median under 300 ms)`);
  log(`    runs: ${r.runs.map((run) => run.paint.toFixed(0)).join(', ')} ms`);
  log(`  main() to first contentful paint: median ${ms(r.medianFromMain)}`);
  log('  where the time goes (median of each span over the starts; medians do not add up exactly):');
  for (const [key, what] of STAGES) log(`    ${what}: ${ms(r.split[key])}`);
  log(`    of the web process span, the page asked for to the webview's load start: ${ms(r.loadStarted)}`);
  log(`    of asset serving, time inside the asset server (${r.assets} requests): ${ms(r.serving)}`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--against');
  const against = at >= 0 ? args.splice(at, 2)[1] : undefined;
  const [binary, count] = args;
  if (!binary) {
    console.error('usage: node bench/startup_bench.mjs <quorvel-till> [starts] [--against <another quorvel-till>]');
    process.exit(2);
  }
  await runStartupBench({ binary, against, starts: count ? Number(count) : FULL_STARTS });
}
