// The control API for tests: JSON in and out, on the control server, whose own requests stay out of
// the log. Each route reads `backend.state` when it runs, as a reset replaces the state.
import { fileURLToPath } from "node:url";
import { bodyObject, list, onlyKeys, queryChoice, queryInteger, refuse, Refusal, string } from "./input.mjs";
import { checkFaultSpec } from "./fault-spec.mjs";
import { createAccount } from "./accounts.mjs";
import { patchSettings } from "./settings.mjs";
import { changeRows, clearDataset, generateDataset, loadDataset, summary } from "./dataset.mjs";
import { datasetTableRows, rowObject } from "../dataset-rows.mjs";
import { State } from "../state.mjs";
import { tillVersion } from "../backend.mjs";
import { applySeed } from "../seeds/index.mjs";

const LOG_SERVERS = ["api", "sync", "control"];
const LOG_TYPES = ["request", "connection", "line", "printer-job"];
const STOPPABLE = ["api", "sync", "printer"];
const PRINTER_MODES = ["record", "refuse", "never-read"];
const LONGEST_WAIT = 600_000;

// ---- log, faults, tokens ---------------------------------------------------------------------------

async function readLog(ctx, backend) {
  const after = queryInteger(ctx.url, "after", { fallback: 0 });
  const wait = queryInteger(ctx.url, "wait", { max: LONGEST_WAIT, fallback: 0 });
  const server = queryChoice(ctx.url, "server", LOG_SERVERS);
  const type = queryChoice(ctx.url, "type", LOG_TYPES);
  const entries = await backend.log.wait(
    after,
    wait,
    (e) => (!server || e.server === server) && (!type || e.type === type),
  );
  // The log's own last sequence, not the last entry's: a reader that filters skips the rest too.
  return { entries, last: backend.log.lastSeq };
}

function armFault(ctx, backend) {
  const spec = bodyObject(ctx);
  checkFaultSpec(spec);
  try {
    return { id: backend.faults.arm(spec) };
  } catch (error) {
    refuse(error.message);
  }
}

function clearFaults(ctx, backend) {
  const cleared = backend.faults.list().length;
  backend.faults.clear();
  return { cleared };
}

function revokeTokens(ctx, backend) {
  const body = bodyObject(ctx);
  onlyKeys(body, ["token", "user"], "a revocation");
  if (body.token === undefined && body.user === undefined) refuse("name a token or a user");
  if (body.token !== undefined) string(body, "token");
  if (body.user !== undefined && typeof body.user !== "string" && !Number.isInteger(body.user))
    refuse("user must be a user id");
  try {
    backend.state.tokens.revoke(body);
  } catch (error) {
    refuse(error.message);
  }
  return { revoked: true };
}

// The tokens the back end issued, of one user when the query names one.
function issuedTokens(ctx, backend) {
  const user = ctx.url.searchParams.has("user") ? queryInteger(ctx.url, "user") : undefined;
  return { tokens: backend.state.tokens.issued(user) };
}

// ---- streams ---------------------------------------------------------------------------------------

const STREAM_FIELDS = ["id", "clientId", "user", "store", "framing", "startedAt", "linesSent"];
const isPlain = (v) => v === null || ["string", "number", "boolean"].includes(typeof v);

// A stream object carries its socket, timers and the like besides: only its plain values go out.
function describeStream(stream) {
  const out = {};
  for (const key of STREAM_FIELDS) out[key] = isPlain(stream[key]) ? stream[key] : null;
  for (const [key, value] of Object.entries(stream)) if (!(key in out) && isPlain(value)) out[key] = value;
  return out;
}

const listStreams = (backend) => ({ streams: [...backend.streams.values()].map(describeStream) });

async function waitStreams(ctx, backend) {
  const count = queryInteger(ctx.url, "count");
  const timeout = queryInteger(ctx.url, "timeout", { max: LONGEST_WAIT, fallback: 10_000 });
  // The answer is made the moment the count is reached, before anything else can change it.
  const answer = await new Promise((resolve) => {
    const check = () => {
      if (backend.streams.size !== count) return;
      clearTimeout(timer);
      backend.off("streams", check);
      resolve(listStreams(backend));
    };
    const timer = setTimeout(() => {
      backend.off("streams", check);
      resolve(null);
    }, timeout);
    backend.on("streams", check);
    check();
  });
  if (answer) return answer;
  ctx.send(408, { error: `${count} open streams not reached in ${timeout} ms`, ...listStreams(backend) });
}

function closeStreams(ctx, backend) {
  const streams = [...backend.streams.values()];
  for (const stream of streams) stream.close();
  return { closed: streams.length };
}

// ---- data sets and buckets ---------------------------------------------------------------------------

const ENCODER = new URL("../sync/encode.mjs", import.meta.url);

// "name:opId,name:opId" as the bucket positions a client would send (op ids as texts).
function parseAfter(text) {
  const after = {};
  if (!text) return after;
  for (const item of text.split(",")) {
    const colon = item.lastIndexOf(":");
    const name = item.slice(0, colon);
    const opId = item.slice(colon + 1);
    if (colon <= 0 || !/^\d+$/.test(opId)) refuse(`after: ${JSON.stringify(item)} is not bucket:opId`);
    after[name] = opId;
  }
  return after;
}

async function datasetBytes(ctx, backend) {
  const framing =
    queryChoice(ctx.url, "framing", ["bson", "ndjson"]) ?? refuse("the query needs framing=bson or framing=ndjson");
  const after = parseAfter(ctx.url.searchParams.get("after"));
  let encoder;
  try {
    encoder = await import(ENCODER);
  } catch (error) {
    if (error.code === "ERR_MODULE_NOT_FOUND" && error.message.includes(`'${fileURLToPath(ENCODER)}'`)) {
      refuse("this back end has no encoder of the sync stream (lib/sync/encode.mjs)", 501);
    }
    throw error;
  }
  const bytes = await encoder.encodeInitialStream(backend.state, {
    framing,
    tenant: null,
    store: null,
    clientId: null,
    after,
  });
  ctx.send(200, Buffer.from(bytes), {
    "Content-Type": framing === "bson" ? "application/octet-stream" : "application/x-ndjson",
  });
}

function existingBucket(backend, name) {
  if (!backend.state.buckets.has(name)) refuse(`no bucket ${name}`, 404);
  return name;
}

function compact(ctx, backend) {
  const body = bodyObject(ctx);
  onlyKeys(body, ["bucket"], "a compaction");
  const name = body.bucket === undefined ? undefined : existingBucket(backend, string(body, "bucket"));
  return { moved: backend.state.compact(name) };
}

function rewrite(ctx, backend) {
  const body = bodyObject(ctx);
  onlyKeys(body, ["bucket"], "a rewrite");
  return { ops: backend.state.rewrite(existingBucket(backend, string(body, "bucket"))) };
}

async function reset(ctx, backend) {
  const body = bodyObject(ctx);
  onlyKeys(body, ["seed"], "a reset");
  const seedName = body.seed === undefined ? backend.options.seed : string(body, "seed");
  const previous = backend.state;
  let state;
  try {
    state = await State.open({
      dir: previous.dir,
      reset: true,
      version: tillVersion(),
      previous,
      seed: (s) => applySeed(s, seedName, { products: backend.options.products }),
    });
  } catch (error) {
    if (/^unknown seed/.test(error.message)) refuse(error.message);
    throw error;
  }
  await backend.replaceState(state);
  return { epoch: state.epoch, lastOpId: state.lastOpId };
}

// While a data set is set, a table that its operations name is read from its buckets, as the sync
// service serves it; a row whose data is no JSON object shows that text as `data`.
function tableRows(ctx, backend) {
  const name = ctx.url.searchParams.get("table") ?? refuse("the query needs table");
  const fromDataset = datasetTableRows(backend.state, name);
  if (fromDataset) {
    return {
      rows: fromDataset.map(({ id, data }) => {
        const value = rowObject(data);
        return value ? { ...value, id } : { id, data };
      }),
    };
  }
  const rows = backend.state.rows.get(name) ?? refuse(`no table ${name}`, 404);
  return { rows: [...rows].map(([id, row]) => ({ ...row, id })) };
}

// ---- printer and servers -------------------------------------------------------------------------------

function printer(backend) {
  return backend.printer ?? refuse("this back end runs without its printer double", 409);
}

const describeJob = (job) => ({
  id: job.id,
  startedAt: job.startedAt,
  endedAt: job.endedAt,
  length: job.bytes.length,
  base64: job.bytes.toString("base64"),
});

async function waitJobs(ctx, backend) {
  const count = queryInteger(ctx.url, "count");
  const timeout = queryInteger(ctx.url, "timeout", { max: LONGEST_WAIT, fallback: 10_000 });
  const jobs = (await printer(backend).waitForJobs(count, timeout)).map(describeJob);
  if (jobs.length >= count) return { jobs };
  ctx.send(408, { error: `${count} printer jobs not reached in ${timeout} ms`, jobs });
}

function setPrinterMode(ctx, backend) {
  const body = bodyObject(ctx);
  onlyKeys(body, ["mode"], "a printer mode");
  if (!PRINTER_MODES.includes(body.mode)) refuse(`mode must be one of ${PRINTER_MODES.join(", ")}`);
  printer(backend).mode = body.mode;
  return { mode: body.mode };
}

function serverNames(ctx, backend) {
  const body = bodyObject(ctx);
  onlyKeys(body, ["servers"], "a list of servers");
  const names = list(body, "servers");
  for (const name of names) {
    if (name === "control") refuse("the control server cannot be stopped: it is how a test talks to the back end");
    if (!STOPPABLE.includes(name)) refuse(`servers are ${STOPPABLE.join(", ")}; not ${JSON.stringify(name)}`);
    if (name === "printer") printer(backend);
  }
  return [...new Set(names)];
}

async function stopServers(ctx, backend) {
  const names = serverNames(ctx, backend);
  await backend.stopServers(names);
  return { stopped: names };
}

async function startServers(ctx, backend) {
  const names = serverNames(ctx, backend);
  try {
    await backend.startServers(names);
  } catch (error) {
    refuse(`a server could not listen on its port again: ${error.message}`, 409);
  }
  return { started: names, ports: backend.ports };
}

// ---- the table -------------------------------------------------------------------------------------------

const ROUTES = {
  "/log": { GET: readLog },
  "/faults": {
    GET: (ctx, backend) => ({ faults: backend.faults.list() }),
    POST: armFault,
    DELETE: clearFaults,
  },
  "/tokens": { GET: issuedTokens },
  "/tokens/revoke": { POST: revokeTokens },
  "/accounts": { POST: (ctx, backend) => createAccount(backend, bodyObject(ctx)) },
  "/streams": { GET: (ctx, backend) => listStreams(backend) },
  "/streams/wait": { GET: waitStreams },
  "/streams/close": { POST: closeStreams },
  "/dataset": { DELETE: (ctx, backend) => (clearDataset(backend), summary(backend.state)) },
  "/dataset/load": { POST: (ctx, backend) => loadDataset(backend, bodyObject(ctx)) },
  "/dataset/generate": { POST: (ctx, backend) => generateDataset(backend, bodyObject(ctx)) },
  "/dataset/rows": { POST: (ctx, backend) => changeRows(backend, bodyObject(ctx)) },
  "/dataset/bytes": { GET: datasetBytes },
  "/compact": { POST: compact },
  "/rewrite": { POST: rewrite },
  "/reset": { POST: reset },
  "/settings": {
    GET: (ctx, backend) => backend.state.settings,
    PATCH: (ctx, backend) => {
      const settings = patchSettings(backend.state.settings, bodyObject(ctx));
      backend.state.saveSoon();
      return settings;
    },
  },
  "/printer/jobs": {
    GET: (ctx, backend) => ({ jobs: printer(backend).jobs.map(describeJob) }),
    DELETE: (ctx, backend) => {
      const p = printer(backend);
      const cleared = p.jobs.length;
      p.jobs = [];
      return { cleared };
    },
  },
  "/printer/jobs/wait": { GET: waitJobs },
  "/printer/mode": { PUT: setPrinterMode },
  "/servers/stop": { POST: stopServers },
  "/servers/start": { POST: startServers },
  "/state/rows": { GET: tableRows },
  "/state/summary": { GET: (ctx, backend) => summary(backend.state) },
};

export function controlRoutes(backend) {
  return async (ctx) => {
    const route = ROUTES[ctx.path]?.[ctx.method];
    if (!route) {
      const methods = Object.keys(ROUTES[ctx.path] ?? {});
      const known = methods.length ? `; ${ctx.path} takes ${methods.join(", ")}` : "";
      return ctx.send(404, { error: `no control route ${ctx.method} ${ctx.path}${known}` });
    }
    try {
      const value = await route(ctx, backend);
      if (value !== undefined) ctx.send(200, value);
    } catch (error) {
      // The control server's requests are not logged, so the cause goes back in the answer.
      if (error instanceof Refusal) ctx.send(error.status, { error: error.message });
      else if (!ctx.res.headersSent) ctx.send(500, { error: `internal error: ${error.stack ?? error}` });
      else ctx.res.destroy();
    }
  };
}
