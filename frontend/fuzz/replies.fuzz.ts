// A mutation fuzzer of the page's readers of back-end replies, run by Node over the page's own
// functions (bundled by run.mjs). The HTTP plugin is answered by a script here, at the page's
// shell object, so each reply goes through the page's real HTTP client (httpFetch) as well.
//
// One input is one reply: a status (any three-digit number, as the native side reads it), a body cut
// into chunks as the plugin hands them over, and whether the plugin fails sending or mid-body. Every
// reader is called against it and judged by readers.ts. An input joins the corpus when it gives
// some reader an outcome of a kind no input gave before (see signature below); there is no coverage
// feedback in Node, so the outcome kinds are the guide.
//
//   node fuzz/run.mjs [-runs=N] [-max_total_time=S] [-seed=N] CORPUS_DIR [SEED_DIR...]
import { readers, describe, type Outcome } from "./readers";
import { UNREADABLE_STATUS } from "../src/lib/native";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { join } from "node:path";

interface Input {
  status: number;
  body: Uint8Array;
  cuts: number[]; // chunk ends, ascending, within the body
  fail: "none" | "send" | "body";
  failAt: number; // for "body": the chunk whose read fails
}

// ---- the plugin, scripted --------------------------------------------------------------------
let current: Input;
let pluginFailure: unknown;
let nextRid = 1;
const bodies = new Map<number, { chunks: number[][]; failAt: number | null }>();

function chunksOf(input: Input): number[][] {
  const out: number[][] = [];
  let from = 0;
  for (const end of [...input.cuts, input.body.length]) {
    if (end < from) continue;
    out.push([...input.body.subarray(from, end), 0]);
    from = end;
  }
  out.push([1]);
  return out;
}

(globalThis as Record<string, unknown>).__QUORVEL_SHELL__ = {
  async invoke(command: string, args: Record<string, unknown>) {
    switch (command) {
      case "plugin:http|fetch":
        return nextRid++;
      case "plugin:http|fetch_send": {
        if (current.fail === "send") throw (pluginFailure = `error sending request for url (${nextRid})`);
        const rid = nextRid++;
        // As the native side: no body is kept for a status that has none by rule.
        if (![101, 103, 204, 205, 304].includes(current.status)) {
          bodies.set(rid, { chunks: chunksOf(current), failAt: current.fail === "body" ? current.failAt : null });
        }
        return {
          status: current.status,
          statusText: "",
          url: "https://backend.test/",
          headers: [["content-type", "application/json"]],
          rid,
        };
      }
      case "plugin:http|fetch_read_body": {
        const body = bodies.get(args.rid as number);
        if (!body) throw new Error(`read of an unknown body ${String(args.rid)}`);
        if (body.failAt !== null && body.failAt-- === 0) {
          bodies.delete(args.rid as number); // a failed read drops the body
          throw (pluginFailure = `error decoding response body (${String(args.rid)})`);
        }
        const chunk = body.chunks.shift();
        if (!chunk) throw new Error(`read past the end of body ${String(args.rid)}`);
        if (chunk[chunk.length - 1] === 1) bodies.delete(args.rid as number);
        return chunk;
      }
      case "plugin:http|fetch_cancel":
        return null;
      case "plugin:http|fetch_cancel_body":
        bodies.delete(args.rid as number);
        return null;
      case "plugin:app|version":
        return "0.1.10";
      default:
        throw new Error(`the fuzzer's plugin does not answer ${command}`);
    }
  },
  transformCallback: () => 0,
  unregisterCallback: () => {},
  events: { listen: async () => async () => {}, unregisterListener: () => {} },
};
// The page runs in a browser; Node before 21 has no navigator.
if (!("navigator" in globalThis))
  (globalThis as Record<string, unknown>).navigator = {
    userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15",
  };

// ---- random choices ----------------------------------------------------------------------------
let rngState = 0x9e3779b9;
const rand = (n: number) => {
  rngState ^= rngState << 13;
  rngState ^= rngState >>> 17;
  rngState ^= rngState << 5;
  return (rngState >>> 0) % n;
};
const pick = <T>(items: readonly T[]): T => items[rand(items.length)];

const STATUSES = [
  0, 100, 101, 103, 199, 200, 201, 204, 205, 206, 299, 300, 301, 304, 399, 400, 401, 403, 404, 409, 422, 429, 500, 502,
  503, 599, 600, 999,
];
const TOKENS = [
  '"token"',
  '"user"',
  '"error"',
  '"errors"',
  '"message"',
  '"docs"',
  '"doc"',
  '"version"',
  '"__proto__"',
  '"constructor"',
  "null",
  "true",
  "false",
  "0",
  "-0",
  "1e999",
  "-1",
  "1.5",
  '""',
  '"x"',
  "[]",
  "{}",
  "[{}]",
  '{"message":null}',
  '"\\u0000"',
  '"\\ud800"',
  "{",
  "}",
  "[",
  "]",
  ",",
  ":",
  '"',
  "\\",
  " ",
  "\n",
];
const enc = new TextEncoder();
const dec = new TextDecoder();

function randomJson(depth: number): unknown {
  switch (rand(depth > 2 ? 6 : 9)) {
    case 0:
      return null;
    case 1:
      return rand(2) === 0;
    case 2:
      return pick([0, -0, 1, -1, 2 ** 53, 1.5, 1e308, 500]);
    case 3:
      return pick(["", "x", "token", "0.2.0", "9.9.9", "1.0.0-rc1", "null", "[object Object]", "🙂"]);
    case 4:
      return pick(["t-1", "eyJ0", " "]);
    case 5:
      return pick([undefined, "undefined", "NaN"]) ?? null;
    case 6:
      return Array.from({ length: rand(3) }, () => randomJson(depth + 1));
    default: {
      const o: Record<string, unknown> = {};
      for (let i = rand(4); i > 0; i--)
        o[
          pick([
            "token",
            "user",
            "error",
            "errors",
            "message",
            "docs",
            "doc",
            "version",
            "id",
            "name",
            "phone",
            "store",
            "__proto__",
          ])
        ] = randomJson(depth + 1);
      return o;
    }
  }
}

// Replaces one value somewhere inside `value` (or the whole) by a random one.
function mutateJson(value: unknown): unknown {
  if (rand(4) === 0 || typeof value !== "object" || value === null) return randomJson(0);
  if (Array.isArray(value)) {
    const copy = [...value];
    if (copy.length === 0 || rand(3) === 0) copy.splice(rand(copy.length + 1), 0, randomJson(1));
    else copy[rand(copy.length)] = mutateJson(copy[rand(copy.length)]);
    return copy;
  }
  const copy: Record<string, unknown> = { ...(value as Record<string, unknown>) };
  const keys = Object.keys(copy);
  if (keys.length === 0 || rand(3) === 0)
    copy[pick(["token", "user", "error", "errors", "docs", "doc", "version", "message"])] = randomJson(1);
  else if (rand(5) === 0) delete copy[pick(keys)];
  else {
    const key = pick(keys);
    copy[key] = mutateJson(copy[key]);
  }
  return copy;
}

function mutateBytes(body: Uint8Array, other: Uint8Array): Uint8Array {
  const b = [...body];
  const at = () => rand(b.length + 1);
  switch (rand(6)) {
    case 0:
      if (b.length) b[rand(b.length)] ^= 1 << rand(8);
      break;
    case 1:
      b.splice(at(), 0, ...enc.encode(pick(TOKENS)));
      break;
    case 2:
      if (b.length) {
        const i = rand(b.length);
        b.splice(i, 1 + rand(Math.min(8, b.length - i)));
      }
      break;
    case 3:
      if (b.length) {
        const i = rand(b.length);
        b.splice(at(), 0, ...b.slice(i, i + 1 + rand(16)));
      }
      break;
    case 4: {
      const i = rand(other.length + 1);
      b.splice(at(), 0, ...other.subarray(i, i + 1 + rand(32)));
      break;
    }
    default:
      b.splice(at(), 0, rand(256));
      break;
  }
  return Uint8Array.from(b.slice(0, 4096));
}

function randomCuts(length: number): number[] {
  const cuts: number[] = [];
  for (let i = rand(4); i > 0; i--) cuts.push(rand(length + 1));
  return cuts.sort((a, b) => a - b);
}

function mutate(input: Input, other: Input): Input {
  const next: Input = { ...input, cuts: [...input.cuts] };
  for (let n = 1 + rand(3); n > 0; n--) {
    switch (rand(10)) {
      case 0:
        next.status = rand(4) === 0 ? rand(1000) : pick(STATUSES);
        break;
      case 1:
        next.cuts = randomCuts(next.body.length);
        break;
      case 2:
        next.fail = pick(["none", "none", "none", "send", "body"] as const);
        next.failAt = rand(3);
        break;
      case 3:
      case 4:
      case 5: {
        let parsed: unknown;
        try {
          parsed = JSON.parse(dec.decode(next.body));
        } catch {
          parsed = randomJson(0);
        }
        next.body = enc.encode(JSON.stringify(mutateJson(parsed)) ?? "null");
        break;
      }
      default:
        next.body = mutateBytes(next.body, other.body);
        break;
    }
  }
  next.cuts = next.cuts.filter((c) => c <= next.body.length);
  return next;
}

// ---- the corpus ----------------------------------------------------------------------------------
interface Stored {
  status: number;
  body?: string; // text, for seeds written by hand
  body64?: string;
  cuts?: number[];
  fail?: Input["fail"];
  failAt?: number;
}

const toStored = (i: Input): Stored => ({
  status: i.status,
  body64: Buffer.from(i.body).toString("base64"),
  cuts: i.cuts,
  fail: i.fail,
  failAt: i.failAt,
});
const fromStored = (s: Stored): Input => ({
  status: s.status,
  body: s.body64 !== undefined ? new Uint8Array(Buffer.from(s.body64, "base64")) : enc.encode(s.body ?? ""),
  cuts: s.cuts ?? [],
  fail: s.fail ?? "none",
  failAt: s.failAt ?? 0,
});

const OWN_TEXTS = [
  "Login failed (HTTP",
  "PIN login failed (HTTP",
  "Ostrel token fetch failed (HTTP",
  "Payload login response",
  "PIN login response",
  "Ostrel token response",
  "Failed to open shift",
  "Failed to close shift",
  UNREADABLE_STATUS,
];

// The field names of the committed seeds' bodies: the back end's own. A reader that hands on a record
// it was given (a user, a shift) resolves with whatever names the mutations put in it; those count as
// one kind, or each new name would make a new outcome and the corpus would keep every input.
const knownNames = new Set<string>();
function learnNames(input: Input) {
  const walk = (v: unknown) => {
    if (Array.isArray(v)) v.forEach(walk);
    else if (v !== null && typeof v === "object") {
      for (const [k, inner] of Object.entries(v)) {
        knownNames.add(k);
        walk(inner);
      }
    }
  };
  try {
    walk(JSON.parse(dec.decode(input.body)));
  } catch {
    // not JSON: no names
  }
}

// What kind of outcome a reader had: enough to tell the branches of a reader apart, not the data.
function signature(outcome: Outcome): string {
  const kind = (v: unknown, depth: number): string => {
    if (v === null) return "null";
    // Records the reader passes on unread (a user, a shift) by their kind alone.
    if (Array.isArray(v)) return "array";
    if (typeof v === "object") {
      if (depth > 0) return "object";
      const keys = Object.keys(v as object);
      const known = keys.filter((k) => knownNames.has(k)).sort();
      const other = known.length < keys.length ? ["+other"] : [];
      return `{${[...known.map((k) => `${k}:${kind((v as Record<string, unknown>)[k], depth + 1)}`), ...other].join(",")}}`;
    }
    if (typeof v === "string") return v === "" ? "empty" : "text";
    return typeof v;
  };
  if (outcome.rejected) {
    const e = outcome.error;
    if (!(e instanceof Error)) return `rejects ${typeof e}`;
    // The page's own texts by their start; the back end's texts, which the mutations vary, as one kind.
    const own = OWN_TEXTS.find((t) => e.message.startsWith(t));
    return `rejects ${e.constructor.name} ${own ?? (e.message === "" ? "empty text" : "another text")}`;
  }
  return `resolves ${kind(outcome.value, 0)}`;
}

function bodyShape(input: Input): string {
  try {
    const v: unknown = JSON.parse(dec.decode(input.body));
    return `json ${v === null ? "null" : Array.isArray(v) ? "array" : typeof v}`;
  } catch {
    return "not json";
  }
}

// ---- running ---------------------------------------------------------------------------------------
async function runOne(input: Input): Promise<{ failures: string[]; kinds: string[] }> {
  const failures: string[] = [];
  const kinds: string[] = [`body ${bodyShape(input)} ${Math.floor(input.status / 100)}xx ${input.fail}`];
  for (const reader of readers) {
    current = input;
    pluginFailure = undefined;
    let outcome: Outcome;
    try {
      outcome = { value: await reader.call(), rejected: false };
    } catch (error) {
      outcome = { error, rejected: true };
    }
    const verdict = reader.judge(outcome, pluginFailure);
    if (verdict !== null) failures.push(`${reader.name}: ${verdict}`);
    // A body neither read to its end nor dropped stays held by the native side for good.
    if (bodies.size > 0) failures.push(`${reader.name}: left ${bodies.size} response body open on the native side`);
    bodies.clear();
    kinds.push(`${reader.name} ${signature(outcome)}`);
  }
  return { failures, kinds };
}

function options(argv: string[]) {
  const flags = new Map<string, string>();
  const dirs: string[] = [];
  for (const a of argv) {
    const m = /^-([a-z_]+)=(.*)$/.exec(a);
    if (m) flags.set(m[1], m[2]);
    else dirs.push(a);
  }
  if (dirs.length === 0)
    throw new Error("usage: run.mjs [-runs=N] [-max_total_time=S] [-seed=N] CORPUS_DIR [SEED_DIR...]");
  return {
    runs: Number(flags.get("runs") ?? Infinity),
    seconds: Number(flags.get("max_total_time") ?? Infinity),
    seed: Number(flags.get("seed") ?? Date.now() % 0xffffffff),
    corpusDir: dirs[0],
    seedDirs: dirs.slice(1),
  };
}

function load(dir: string): Input[] {
  let names: string[];
  try {
    names = readdirSync(dir)
      .filter((n) => n.endsWith(".json"))
      .sort();
  } catch {
    return [];
  }
  return names.map((n) => fromStored(JSON.parse(readFileSync(join(dir, n), "utf8")) as Stored));
}

const save = (dir: string, input: Input) => {
  const text = JSON.stringify(toStored(input));
  const name = createHash("sha1").update(text).digest("hex").slice(0, 16) + ".json";
  writeFileSync(join(dir, name), text + "\n");
  return join(dir, name);
};

async function main() {
  const opts = options(process.argv.slice(2));
  rngState = opts.seed >>> 0 || 1;
  mkdirSync(opts.corpusDir, { recursive: true });
  const corpus: Input[] = [];
  const seen = new Set<string>();
  const started = performance.now();
  let executions = 0;

  const consider = async (input: Input, keepAnyway: boolean) => {
    const { failures, kinds } = await runOne(input);
    executions++;
    if (failures.length > 0) {
      const path = save(opts.corpusDir.replace(/\/?$/, "") + "-crashes", input);
      console.error(`FAILURE after ${executions} executions; input saved as ${path}`);
      for (const f of failures) console.error(`  ${f}`);
      process.exit(1);
    }
    let fresh = keepAnyway;
    for (const k of kinds) {
      if (!seen.has(k)) {
        seen.add(k);
        fresh = true;
      }
    }
    if (fresh) corpus.push(input);
    return fresh;
  };

  mkdirSync(opts.corpusDir.replace(/\/?$/, "") + "-crashes", { recursive: true });
  for (const dir of opts.seedDirs) load(dir).forEach(learnNames);
  const kept = load(opts.corpusDir);
  for (const input of kept) await consider(input, true);
  for (const dir of opts.seedDirs) {
    for (const input of load(dir)) if (await consider(input, false)) save(opts.corpusDir, input);
  }
  if (corpus.length === 0) corpus.push(fromStored({ status: 200, body: "{}" }));
  console.log(`INITED corpus: ${corpus.length} inputs, ${seen.size} outcome kinds`);

  let lastReport = started;
  while (executions < opts.runs && (performance.now() - started) / 1000 < opts.seconds) {
    const input = mutate(pick(corpus), pick(corpus));
    if (await consider(input, false)) save(opts.corpusDir, input);
    const now = performance.now();
    if (now - lastReport > 10_000) {
      lastReport = now;
      console.log(
        `#${executions} corpus: ${corpus.length} kinds: ${seen.size} exec/s: ${Math.round(executions / ((now - started) / 1000))}`,
      );
    }
  }
  const seconds = (performance.now() - started) / 1000;
  console.log(
    `DONE executions: ${executions} (each calls ${readers.length} readers) time: ${seconds.toFixed(1)} s exec/s: ${Math.round(executions / seconds)} corpus: ${corpus.length} inputs, ${seen.size} outcome kinds`,
  );
}

main().catch((error) => {
  console.error(`the fuzzer itself failed: ${describe(error)}`);
  process.exit(2);
});
