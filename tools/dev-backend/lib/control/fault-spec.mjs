// The members of a fault to arm, checked before the fault table takes it: a fault with a misspelt
// field would otherwise be armed and do something other than the test meant.
import { isInteger, onlyKeys, refuse } from "./input.mjs";

// The largest body a body fault makes: above what any client should read, below what ties up the
// back end.
const LONGEST_BODY = 128 * 1024 * 1024;

const COMMON = ["server", "method", "path", "count", "kind", "share", "seed"];
const lines = (spec) => {
  if (!isInteger(spec.lines)) refuse("lines must be an integer, 0 or more");
};

// Per kind: its own members, and their check.
const KINDS = {
  status: {
    fields: ["status", "headers", "body", "chunked"],
    check(spec) {
      if (!isInteger(spec.status, 100, 599)) refuse("status must be an integer from 100 to 599");
      const headers = spec.headers ?? {};
      const pairs = Array.isArray(headers) ? headers : Object.entries(headers);
      if (
        typeof headers !== "object" ||
        pairs.some((p) => !Array.isArray(p) || p.length !== 2 || typeof p[0] !== "string" || typeof p[1] !== "string")
      ) {
        refuse("headers must be an object of texts or a list of [name, value] pairs");
      }
      if (spec.body !== undefined && typeof spec.body !== "string") refuse("body must be a text");
      if (spec.chunked !== undefined && typeof spec.chunked !== "boolean") refuse("chunked must be true or false");
    },
  },
  delay: {
    fields: ["ms"],
    check(spec) {
      if (!isInteger(spec.ms)) refuse("ms must be an integer, 0 or more");
    },
  },
  hang: { fields: [], check() {} },
  drop: { fields: [], check() {} },
  "drop-after": { fields: [], check() {} },
  silence: { fields: [], check() {} },
  late: {
    fields: ["ms"],
    check(spec) {
      if (!isInteger(spec.ms)) refuse("ms must be an integer, 0 or more");
    },
  },
  cut: { fields: ["lines"], check: lines },
  end: { fields: ["lines"], check: lines },
  pieces: {
    fields: ["size"],
    check(spec) {
      if (!isInteger(spec.size, 1)) refuse("size must be an integer from 1 up");
    },
  },
  "endless-line": { fields: [], check() {} },
  "huge-length": { fields: [], check() {} },
  "content-type": {
    fields: ["value", "framing"],
    check(spec) {
      if (spec.value !== null && typeof spec.value !== "string") refuse("value must be a text or null");
      if (spec.framing !== undefined && spec.framing !== "bson" && spec.framing !== "ndjson")
        refuse('framing must be "bson" or "ndjson"');
    },
  },
  body: {
    fields: ["text", "repeat"],
    check(spec) {
      if (typeof spec.text !== "string") refuse("text must be a text");
      if (spec.repeat !== undefined && !isInteger(spec.repeat, 1)) refuse("repeat must be an integer from 1 up");
      if (Buffer.byteLength(spec.text) * (spec.repeat ?? 1) > LONGEST_BODY)
        refuse(`text times repeat must come to at most ${LONGEST_BODY} bytes`);
    },
  },
  "content-length": {
    fields: ["value"],
    check(spec) {
      if (!isInteger(spec.value, 1)) refuse("value must be an integer from 1 up");
    },
  },
};

// Kinds that only the sync service applies: its stream, or its write-checkpoint route.
const STREAM_KINDS = new Set([
  "late",
  "cut",
  "end",
  "pieces",
  "endless-line",
  "huge-length",
  "content-type",
  "body",
  "content-length",
]);

export function checkFaultSpec(spec) {
  const kind = KINDS[spec.kind];
  if (!kind) refuse(`unknown fault kind ${JSON.stringify(spec.kind)}`);
  onlyKeys(spec, [...COMMON, ...kind.fields], `a ${spec.kind} fault`);
  if (STREAM_KINDS.has(spec.kind) && spec.server !== "sync") refuse(`a ${spec.kind} fault is for the sync server only`);
  if (spec.method !== undefined && typeof spec.method !== "string") refuse("method must be a text");
  if (spec.path !== undefined && (typeof spec.path !== "string" || !spec.path.startsWith("/"))) {
    refuse("path must be a text that starts with /");
  }
  if (spec.share !== undefined && !(typeof spec.share === "number" && spec.share > 0 && spec.share <= 1))
    refuse("share must be a number above 0 and at most 1");
  if (spec.seed !== undefined) {
    if (spec.share === undefined) refuse("seed goes with a share");
    if (!isInteger(spec.seed, 0, 0xffffffff)) refuse("seed must be an integer from 0 to 4294967295");
  }
  kind.check(spec);
}
