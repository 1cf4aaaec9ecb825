// Sync lines: what a stream sends for a checkpoint, and the bytes of each line in either framing
// (a BSON document, or one line of JSON text ended by a line feed).
import { BSON } from "bson";

export const BSON_TYPE = "application/vnd.ostrel.bson-stream";
export const NDJSON_TYPE = "application/x-ndjson";

// One operation as a data line carries it: op ids as decimal text, the row as JSON text.
function wireOp(op) {
  const out = { op_id: String(op.op_id), op: op.op, checksum: op.checksum };
  if (op.object_type !== null) out.object_type = op.object_type;
  if (op.object_id !== null) out.object_id = op.object_id;
  if (op.subkey !== null) out.subkey = op.subkey;
  if (op.data !== null) out.data = op.data;
  return out;
}

export function encodeLine(line, framing) {
  if (framing === "bson") {
    // The serializer's result is a copy already, of its own buffer: used as it is.
    const bytes = BSON.serialize(line);
    return Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  return Buffer.from(`${JSON.stringify(line)}\n`, "utf8");
}

// The kind of a line object (its one key), for the log.
export const lineKind = (line) => Object.keys(line)[0];

// Which framing a client's Accept header prefers: the BSON stream when its weight is the highest.
// Media types compare without regard to case, and a weight of 0 means "not this one".
export function preferredFraming(accept) {
  if (!accept) return "ndjson";
  let best = { framing: "ndjson", q: 0 };
  for (const part of accept.split(",")) {
    const [type, ...params] = part
      .trim()
      .toLowerCase()
      .split(";")
      .map((s) => s.trim());
    let q = 1;
    for (const p of params) if (p.startsWith("q=")) q = Number(p.slice(2));
    const framing = type === BSON_TYPE ? "bson" : type === NDJSON_TYPE ? "ndjson" : null;
    if (framing && q > best.q) best = { framing, q };
  }
  return best.framing;
}

// One bucket of a checkpoint line, as of op id `upTo`.
export function bucketChecksumLine(entry, upTo) {
  const { bucket, stream } = entry;
  return {
    bucket: bucket.name,
    checksum: bucket.checksumUpTo(upTo),
    priority: bucket.priority,
    count: bucket.countUpTo(upTo),
    subscriptions: [{ default: stream }],
  };
}

// The op id that one checkpoint reaches: everything stored, or, when the data set sends at most
// `perCheckpoint` operations per checkpoint, the op id of the last operation that fits.
export function checkpointTarget(state, entries, sent) {
  const perCheckpoint = state.dataset?.perCheckpoint;
  if (!perCheckpoint) return state.lastOpId;
  // The first `perCheckpoint` pending operations of every bucket hold the first `perCheckpoint`
  // of all, whichever way the buckets' op ids interleave.
  const pending = [];
  let total = 0;
  for (const { bucket } of entries) {
    const ops = bucket.opsBetween(sent.get(bucket.name) ?? 0, state.lastOpId);
    for (let i = 0; i < ops.length && i < perCheckpoint; i++) pending.push(ops[i].op_id);
    total += ops.length;
  }
  if (total <= perCheckpoint) return state.lastOpId;
  pending.sort((a, b) => a - b);
  return pending[perCheckpoint - 1];
}

// The lines of one checkpoint (full, or a diff against what the stream holds), its data and its
// completion. `sent` (bucket name -> last op id sent) is brought forward as lines are made.
// Buckets of a lower priority number come first, each priority but the last closed by a
// partial_checkpoint_complete.
export function* checkpointLines(state, { entries, streams, sent, upTo, writeCheckpoint, diff, removed = [] }) {
  const perLine = state.dataset?.perLine ?? state.settings.opsPerLine;
  const wc = writeCheckpoint === null || writeCheckpoint === undefined ? null : String(writeCheckpoint);
  if (diff) {
    const updated = entries.filter(
      (e) => !sent.has(e.bucket.name) || e.bucket.opsBetween(sent.get(e.bucket.name), upTo).length > 0,
    );
    yield {
      checkpoint_diff: {
        last_op_id: String(upTo),
        write_checkpoint: wc,
        updated_buckets: updated.map((e) => bucketChecksumLine(e, upTo)),
        removed_buckets: removed,
      },
    };
  } else {
    yield {
      checkpoint: {
        last_op_id: String(upTo),
        write_checkpoint: wc,
        buckets: entries.map((e) => bucketChecksumLine(e, upTo)),
        streams,
      },
    };
  }
  const byPriority = [...entries].sort((a, b) => a.bucket.priority - b.bucket.priority);
  const priorities = [...new Set(byPriority.map((e) => e.bucket.priority))];
  for (const priority of priorities) {
    for (const { bucket } of byPriority.filter((e) => e.bucket.priority === priority)) {
      const ops = bucket.opsBetween(sent.get(bucket.name) ?? 0, upTo);
      for (let i = 0; i < ops.length; i += perLine) {
        yield { data: { bucket: bucket.name, data: ops.slice(i, i + perLine).map(wireOp) } };
      }
      sent.set(bucket.name, Math.max(sent.get(bucket.name) ?? 0, upTo));
    }
    if (priority !== priorities[priorities.length - 1]) yield { partial_checkpoint_complete: { priority } };
  }
  yield { checkpoint_complete: { last_op_id: String(upTo) } };
}

// The exact bytes a fresh stream sends for the first checkpoint (up to its checkpoint_complete).
export function encodeInitialStream(
  state,
  { framing = "ndjson", tenant = null, store = null, clientId = null, after = {} } = {},
) {
  const { streams, buckets } = state.syncBuckets({ tenant, store });
  const sent = new Map(Object.entries(after).map(([k, v]) => [k, Number(v)]));
  const upTo = checkpointTarget(state, buckets, sent);
  const parts = [];
  for (const line of checkpointLines(state, {
    entries: buckets,
    streams,
    sent,
    upTo,
    writeCheckpoint: clientId ? state.writeCheckpointAt(clientId, upTo) : null,
  })) {
    parts.push(encodeLine(line, framing));
  }
  return Buffer.concat(parts);
}
