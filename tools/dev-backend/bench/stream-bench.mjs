#!/usr/bin/env node
// How fast the sync service sends a first download: a generated data set of 100,000 operations
// (rows of about 200 bytes of JSON in 2 tables, 4 buckets, 100 operations per line), read by a
// plain socket client that parses the HTTP head and the chunked body itself and decodes every
// line, in each framing. Each round starts a fresh back end in a child process and times from the
// request to the decoded checkpoint_complete; the figure is the median of the rounds, in
// operations per second. Beside it, the back end's own CPU time for the download (operations per
// CPU second), which a machine shared with other work disturbs less than the time on the clock.
//
//   node tools/dev-backend/bench/stream-bench.mjs [--ops N] [--rounds N] [--framing ndjson|bson]
//   node tools/dev-backend/bench/stream-bench.mjs --check     a short run that checks the counts
//   node tools/dev-backend/bench/stream-bench.mjs --profile DIR   CPU profiles of the back ends
//
// --serve is the child's side: it starts the back end, generates the data set and prints
// {"port":...,"token":...} on its standard output; it ends when its standard input closes.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { plainRequest } from "../testing/plain-http.mjs";
import { LineReader, BSON_STREAM, NDJSON } from "../testing/sync-client.mjs";

const BUCKETS = [
  ["bench.0", 1],
  ["bench.1", 2],
  ["bench.2", 3],
  ["bench.3", 3],
];
const TABLES = ["products", "customers"];

function parseArgs(argv) {
  const options = { ops: 100_000, rounds: 5, framings: ["ndjson", "bson"], serve: false, check: false, profile: null };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === "--ops") options.ops = Number(argv[++i]);
    else if (arg === "--rounds") options.rounds = Number(argv[++i]);
    else if (arg === "--framing") options.framings = [argv[++i]];
    else if (arg === "--serve") options.serve = true;
    else if (arg === "--check") options.check = true;
    else if (arg === "--profile") options.profile = argv[++i];
    else throw new Error(`unknown option ${arg}`);
  }
  if (options.check) Object.assign(options, { ops: 5_000, rounds: 1 });
  return options;
}

// A row of about 200 bytes of JSON.
function benchRow(n) {
  return {
    sku: `SKU-${String(n).padStart(8, "0")}`,
    name: `Bench product number ${n}`,
    category: ["grocery", "hardware", "drinks", "household"][n % 4],
    sell_price: 10 + (n % 997) / 4,
    tax_rate: 0.16,
    barcode: String(6_000_000_000_000 + n),
    updated_at: "2026-01-05T10:00:00.000Z",
    note: "x".repeat(20 + (n % 7)),
  };
}

async function serve(ops) {
  const { startBackend } = await import("../lib/backend.mjs");
  const backend = await startBackend({
    ports: { api: 0, sync: 0, control: 0, printer: 0 },
    state: null,
    seed: "empty",
    printer: false,
  });
  const state = backend.state;
  const buckets = BUCKETS.map(([name, priority]) => state.bucket(name, priority));
  for (let n = 0; n < ops; n++) {
    const table = TABLES[n % TABLES.length];
    state.appendOp(buckets[n % buckets.length], {
      op: "PUT",
      object_type: table,
      object_id: String(n),
      data: JSON.stringify(benchRow(n)),
    });
  }
  state.dataset = { buckets: BUCKETS.map(([name]) => name), perLine: 100 };
  const token = state.tokens.issue({ kind: "sync", sub: 1, tenant: 1, store: null }, 3600);
  // Let the appends' notifications pass before the clock starts.
  await new Promise((resolve) => setTimeout(resolve, 50));
  process.stdout.write(`${JSON.stringify({ port: backend.ports.sync, token })}\n`);
  // Each line asks for the CPU time used so far; the end of input stops the back end.
  createInterface({ input: process.stdin }).on("line", () =>
    process.stdout.write(`${JSON.stringify(process.cpuUsage())}\n`),
  );
  process.stdin.on("end", async () => {
    await backend.close();
    process.exit(0);
  });
}

// Starts a fresh back end with its data set in a child process; answers its port and token.
async function startChild(ops, profile) {
  const flags = profile ? ["--cpu-prof", "--cpu-prof-dir", profile] : [];
  const child = spawn(process.execPath, [...flags, fileURLToPath(import.meta.url), "--serve", "--ops", String(ops)], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: child.stdout });
  const next = () =>
    new Promise((resolve, reject) => {
      lines.once("line", resolve);
      child.once("exit", (code) => reject(new Error(`the bench back end stopped (${code})`)));
    });
  const first = await next();
  // The back end's CPU time so far, in seconds.
  const cpu = async () => {
    const answer = next();
    child.stdin.write("cpu\n");
    const { user, system } = JSON.parse(await answer);
    return (user + system) / 1e6;
  };
  return { child, cpu, ...JSON.parse(first) };
}

async function stopChild(child) {
  const exited = new Promise((resolve) => child.once("exit", resolve));
  child.stdin.end();
  await exited;
}

// One download, timed from the request to the decoded checkpoint_complete.
function download(port, token, framing) {
  return new Promise((resolve, reject) => {
    const reader = new LineReader(framing);
    const counts = { ops: 0, lines: 0, bytes: 0 };
    let started = 0;
    let res = null;
    const onBody = (bytes) => {
      counts.bytes += bytes.length;
      for (const { line } of reader.push(bytes)) {
        counts.lines++;
        if (line.data) counts.ops += line.data.data.length;
        else if (line.checkpoint_complete) {
          const seconds = Number(process.hrtime.bigint() - started) / 1e9;
          res.close();
          resolve({ seconds, ...counts });
          return;
        }
      }
    };
    started = process.hrtime.bigint();
    res = plainRequest(port, {
      method: "POST",
      path: "/sync/stream",
      headers: {
        Authorization: `Token ${token}`,
        Accept: framing === "bson" ? BSON_STREAM : NDJSON,
        "Content-Type": "application/json",
      },
      body: "{}",
      onBody,
      keepBody: false,
    });
    res.socket.once("close", () => reject(new Error("the stream closed before its checkpoint_complete")));
  });
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.serve) return serve(options.ops);
  const results = {};
  for (const framing of options.framings) {
    const rates = [];
    const cpuRates = [];
    for (let round = 0; round < options.rounds; round++) {
      const { child, cpu, port, token } = await startChild(options.ops, options.profile);
      try {
        const before = await cpu();
        const r = await download(port, token, framing);
        const serverSeconds = (await cpu()) - before;
        if (r.ops !== options.ops) throw new Error(`${framing}: ${r.ops} operations came of ${options.ops}`);
        rates.push(r.ops / r.seconds);
        cpuRates.push(r.ops / serverSeconds);
        console.log(
          `${framing} round ${round + 1}: ${r.ops} ops, ${r.lines} lines, ${(r.bytes / 1e6).toFixed(1)} MB in ${(r.seconds * 1000).toFixed(0)} ms: ` +
            `${Math.round(r.ops / r.seconds)} ops/s; the back end's CPU ${(serverSeconds * 1000).toFixed(0)} ms`,
        );
      } finally {
        await stopChild(child);
      }
    }
    results[framing] = Math.round(median(rates));
    results[`${framing}PerCpuSecond`] = Math.round(median(cpuRates));
    console.log(
      `${framing}: median ${results[framing]} ops/s over ${options.rounds} rounds; ${results[`${framing}PerCpuSecond`]} ops per CPU second of the back end`,
    );
  }
  console.log(JSON.stringify(results));
}

await main();
