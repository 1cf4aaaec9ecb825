// A sync client for the tests and the benchmark, written apart from the service: it frames and
// decodes the stream's lines itself (BSON documents or lines of JSON text) and keeps what a client
// holds per bucket (the wrapping sum and count of the operations it was sent, and the rows they
// leave), checking each checkpoint's checksums when the checkpoint completes.
import { BSON } from "bson";
import { plainRequest } from "./plain-http.mjs";

export const BSON_STREAM = "application/vnd.ostrel.bson-stream";
export const NDJSON = "application/x-ndjson";

// Splits a body into lines as they arrive. `push` answers the lines completed by the new bytes,
// each { line, bytes }; `declaredLength` is the length of a BSON document still incomplete. Bytes
// of an unfinished line are only gathered, not joined, until the line is complete.
export class LineReader {
  constructor(framing) {
    if (framing !== "bson" && framing !== "ndjson") throw new Error(`unknown framing ${framing}`);
    this.framing = framing;
    this.parts = [];
    this.partsLength = 0;
    this.declaredLength = null;
  }

  // The bytes of the unfinished line.
  get rest() {
    if (this.parts.length !== 1) this.parts = [Buffer.concat(this.parts)];
    return this.parts[0];
  }

  #waits(bytes) {
    if (this.framing === "ndjson") return bytes.indexOf(10) < 0;
    if (this.declaredLength === null) return this.partsLength + bytes.length < 4;
    return this.partsLength + bytes.length < this.declaredLength;
  }

  push(bytes) {
    if (this.#waits(bytes)) {
      this.parts.push(Buffer.from(bytes));
      this.partsLength += bytes.length;
      if (this.framing === "bson" && this.declaredLength === null && this.partsLength >= 4)
        this.declaredLength = this.rest.readInt32LE(0);
      return [];
    }
    const buf = this.partsLength ? Buffer.concat([...this.parts, bytes]) : bytes;
    const out = [];
    let at = 0;
    this.declaredLength = null;
    if (this.framing === "ndjson") {
      for (let end = buf.indexOf(10, at); end >= 0; end = buf.indexOf(10, at)) {
        out.push({ line: JSON.parse(buf.toString("utf8", at, end)), bytes: buf.subarray(at, end + 1) });
        at = end + 1;
      }
    } else {
      while (buf.length - at >= 4) {
        const length = buf.readInt32LE(at);
        if (length < 5) throw new Error(`a BSON document of length ${length}`);
        if (buf.length - at < length) {
          this.declaredLength = length;
          break;
        }
        const doc = buf.subarray(at, at + length);
        out.push({ line: BSON.deserialize(doc), bytes: doc });
        at += length;
      }
    }
    this.parts = at < buf.length ? [Buffer.from(buf.subarray(at))] : [];
    this.partsLength = buf.length - at;
    return out;
  }
}

export const kindOf = (line) => Object.keys(line)[0];
export const countKind = (lines, kind) => lines.filter((l) => kindOf(l) === kind).length;

// What a client holds, bucket by bucket, and the checks made at each (partial) completion: for
// every bucket of the checkpoint (of the completed priorities), the checksum and count the server
// gave against the sum and count of the operations the client holds.
export class ClientModel {
  constructor() {
    this.held = new Map(); // bucket -> { sum, count, rows: Map "type/id/subkey" -> data }
    this.target = new Map(); // bucket -> { checksum, count, priority }
    this.checks = [];
  }

  // The position to resume from, as a stream request's `buckets`.
  positions() {
    return [...this.held].map(([name, h]) => ({ name, after: String(h.lastOpId) }));
  }

  #holding(name) {
    let h = this.held.get(name);
    if (!h) {
      h = { sum: 0, count: 0, lastOpId: 0, rows: new Map() };
      this.held.set(name, h);
    }
    return h;
  }

  apply(line) {
    const kind = kindOf(line);
    const body = line[kind];
    if (kind === "checkpoint") {
      this.target = new Map(body.buckets.map((b) => [b.bucket, b]));
      for (const name of [...this.held.keys()]) if (!this.target.has(name)) this.held.delete(name);
    } else if (kind === "checkpoint_diff") {
      for (const b of body.updated_buckets) this.target.set(b.bucket, b);
      for (const name of body.removed_buckets) {
        this.target.delete(name);
        this.held.delete(name);
      }
    } else if (kind === "data") {
      const h = this.#holding(body.bucket);
      for (const op of body.data) {
        const key = `${op.object_type}/${op.object_id}/${op.subkey ?? null}`;
        if (op.op === "CLEAR") {
          h.sum = op.checksum >>> 0;
          h.count = 1;
          h.rows.clear();
        } else {
          h.sum = (h.sum + op.checksum) >>> 0;
          h.count++;
        }
        if (op.op === "PUT") h.rows.set(key, op.data);
        else if (op.op === "REMOVE") h.rows.delete(key);
        h.lastOpId = Math.max(h.lastOpId, Number(op.op_id));
      }
    } else if (kind === "checkpoint_complete" || kind === "partial_checkpoint_complete") {
      const upTo = kind === "checkpoint_complete" ? Infinity : body.priority;
      for (const [name, b] of this.target) {
        if ((b.priority ?? 3) > upTo) continue;
        const h = this.held.get(name) ?? { sum: 0, count: 0 };
        this.checks.push({
          at: kind,
          bucket: name,
          checksum: b.checksum,
          sum: h.sum,
          serverCount: b.count,
          count: h.count,
        });
      }
    }
  }

  // The checks whose checksum or count disagreed.
  failures() {
    return this.checks.filter(
      (c) => c.checksum !== c.sum || (c.serverCount !== undefined && c.serverCount !== c.count),
    );
  }

  // Every row the client holds: "type/id/subkey" -> data, over all its buckets.
  rows() {
    const all = new Map();
    for (const h of this.held.values()) for (const [k, v] of h.rows) all.set(k, v);
    return all;
  }
}

// Opens a download stream with a plain client. `framing` is how to decode the body: "bson",
// "ndjson", or "auto" for what the response's Content-Type names. `lines` fills as lines arrive,
// with their bytes in `raw` (and the whole body in `res.body`) when `keep`; `model` follows them.
export function openSyncStream(
  port,
  { token, scheme = "Token", accept, base = "/", request = {}, framing = "auto", keep = true } = {},
) {
  const stream = { lines: [], raw: [], model: new ClientModel(), reader: null, res: null };
  const headers = { "Content-Type": "application/json", Accept: accept };
  if (token !== undefined) headers.Authorization = `${scheme} ${token}`;
  const onBody = (bytes) => {
    if (!stream.reader) {
      const type = stream.res.headers["content-type"] ?? "";
      stream.reader = new LineReader(framing !== "auto" ? framing : type.startsWith(BSON_STREAM) ? "bson" : "ndjson");
    }
    for (const { line, bytes: lineBytes } of stream.reader.push(bytes)) {
      stream.lines.push(line);
      if (keep) stream.raw.push(Buffer.from(lineBytes));
      stream.model.apply(line);
    }
  };
  stream.res = plainRequest(port, {
    method: "POST",
    path: `${base}sync/stream`,
    headers,
    body: JSON.stringify(request),
    onBody,
    keepBody: keep,
  });
  // Waits until `count` lines of `kind` have come (false on time-out or close).
  stream.until = (kind, count = 1, ms = 5000) => stream.res.waitFor(() => countKind(stream.lines, kind) >= count, ms);
  stream.close = () => stream.res.close();
  return stream;
}
