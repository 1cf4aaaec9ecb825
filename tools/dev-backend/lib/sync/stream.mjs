// One open download stream: the first checkpoint with its data, then the stream stays open and
// sends every change of its buckets (and every new write checkpoint of its client) as a
// checkpoint_diff with its data and a checkpoint_complete, and `token_expires_in` at a fixed pace.
// Armed stream faults change what is written (see faults.mjs).
import {
  BSON_TYPE,
  NDJSON_TYPE,
  checkpointLines,
  checkpointTarget,
  encodeLine,
  lineKind,
  preferredFraming,
} from "./encode.mjs";

const FLUSH_BYTES = 64 * 1024;
let nextStreamId = 1;

export async function openStream(backend, ctx, claims, request) {
  const { res, fault } = ctx;
  // A reset replaces the state and closes every stream, so a stream works on one state only.
  const state = backend.state;
  const settings = state.settings;
  let framing = settings.framing === "auto" ? preferredFraming(ctx.header("accept")) : settings.framing;
  let contentType = framing === "bson" ? BSON_TYPE : NDJSON_TYPE;
  if (fault?.kind === "content-type") {
    contentType = fault.value ?? null;
    if (fault.framing) framing = fault.framing;
  }
  ctx.streaming = true;
  const headers = { "Cache-Control": "no-cache" };
  if (contentType !== null) headers["Content-Type"] = contentType;
  res.writeHead(200, headers);
  res.flushHeaders();

  const stream = {
    id: nextStreamId++,
    clientId: typeof request.client_id === "string" ? request.client_id : null,
    user: claims.sub,
    tenant: claims.tenant,
    store: claims.store ?? null,
    framing,
    startedAt: Date.now(),
    linesSent: 0,
    closed: false,
    close: () => {
      if (stream.closed) return;
      stream.closed = true;
      res.destroy();
    },
  };
  const done = new Promise((resolve) => res.on("close", resolve));
  // The loop may be waiting for news: a closed stream wakes it, so that it lets go of the state
  // at once rather than at its next expiry line.
  let wake = null;
  res.on("close", () => {
    stream.closed = true;
    backend.removeStream(stream.id);
    wake?.();
  });
  backend.addStream(stream);

  if (fault?.kind === "silence" || fault?.kind === "huge-length" || fault?.kind === "endless-line") {
    if (fault.kind === "huge-length") {
      const header = Buffer.alloc(4);
      header.writeInt32LE(64 * 1024 * 1024 + 1);
      res.write(header);
    }
    if (fault.kind === "endless-line") await writeEndlessLine(res, stream);
    return done;
  }
  // A client that counts the stream as connected from its head has, for `ms`, nothing in it yet.
  if (fault?.kind === "late") {
    let timer;
    await Promise.race([new Promise((resolve) => (timer = setTimeout(resolve, fault.ms))), done]);
    clearTimeout(timer);
    if (stream.closed) return done;
  }

  const writer = new LineWriter(backend, res, stream, framing, fault);
  const sent = new Map();
  for (const b of Array.isArray(request.buckets) ? request.buckets : []) {
    if (b && typeof b.name === "string" && /^-?\d+$/.test(String(b.after))) sent.set(b.name, Number(b.after));
  }
  let dirty = true;
  let first = true;
  let lastWriteCheckpoint = null;
  let entries = [];
  const poke = () => {
    dirty = true;
    wake?.();
  };
  const onOps = (names) => {
    if (entries.some((e) => names.has(e.bucket.name)) || state.dataset) poke();
  };
  const onWriteCheckpoint = (clientId) => {
    if (clientId === stream.clientId) poke();
  };
  state.on("ops", onOps).on("write-checkpoint", onWriteCheckpoint);
  // The expiry line is written by the loop, never between the bytes of another line.
  let expiryDue = false;
  const expiry = setInterval(() => {
    expiryDue = true;
    wake?.();
  }, settings.tokenExpiresEvery * 1000);
  try {
    while (!stream.closed) {
      if (!dirty && !expiryDue) {
        await new Promise((resolve) => (wake = resolve));
        wake = null;
        continue;
      }
      if (expiryDue && !first) {
        expiryDue = false;
        if (!(await writer.tokenExpiry(claims))) return done;
      }
      if (!dirty) continue;
      dirty = false;
      const current = state.syncBuckets({ tenant: claims.tenant, store: claims.store ?? null });
      const names = new Set(current.buckets.map((e) => e.bucket.name));
      const removed = first ? [] : entries.map((e) => e.bucket.name).filter((n) => !names.has(n));
      for (const name of removed) sent.delete(name);
      entries = current.buckets;
      const upTo = checkpointTarget(state, entries, sent);
      const writeCheckpoint = stream.clientId ? state.writeCheckpointAt(stream.clientId, upTo) : null;
      const hasNews =
        first ||
        removed.length > 0 ||
        writeCheckpoint !== lastWriteCheckpoint ||
        entries.some((e) => !sent.has(e.bucket.name) || e.bucket.lastOpId > sent.get(e.bucket.name));
      if (!hasNews) continue;
      lastWriteCheckpoint = writeCheckpoint;
      const lines = checkpointLines(state, {
        entries,
        streams: current.streams,
        sent,
        upTo,
        writeCheckpoint,
        diff: !first,
        removed,
      });
      for (const line of lines) {
        if (!(await writer.line(line))) return done;
      }
      if (!(await writer.flush())) return done;
      if (first && !(await writer.tokenExpiry(claims))) return done;
      first = false;
      // A data set sent in several checkpoints goes on at once with the next one.
      if (entries.some((e) => e.bucket.lastOpId > (sent.get(e.bucket.name) ?? 0))) dirty = true;
    }
  } finally {
    clearInterval(expiry);
    state.off("ops", onOps).off("write-checkpoint", onWriteCheckpoint);
  }
  return done;
}

// Writes lines through the armed fault: in pieces, cut mid-line, or ended after n lines. Lines are
// gathered up to FLUSH_BYTES before they are written, and writing waits for the socket to drain.
class LineWriter {
  constructor(backend, res, stream, framing, fault) {
    this.backend = backend;
    this.res = res;
    this.stream = stream;
    this.framing = framing;
    this.fault = fault && ["cut", "end", "pieces"].includes(fault.kind) ? fault : null;
    this.pending = [];
    this.pendingBytes = 0;
  }

  // False once the stream is over (closed by the client, or ended or cut by a fault).
  async line(line) {
    if (this.stream.closed) return false;
    const bytes = encodeLine(line, this.framing);
    const fault = this.fault;
    if (fault && (fault.kind === "cut" || fault.kind === "end") && this.stream.linesSent >= (fault.lines ?? 0)) {
      if (!(await this.flush())) return false;
      if (fault.kind === "cut") {
        // The response holds its writes back until the next tick: destroying the socket before
        // they reach it would drop the lines and the half line along with the connection.
        const half = bytes.subarray(0, Math.max(1, bytes.length >> 1));
        await new Promise((resolve) => this.res.write(half, () => resolve()));
        this.res.destroy();
      } else this.res.end();
      this.stream.closed = true;
      return false;
    }
    this.stream.linesSent++;
    const entry = { type: "line", server: "sync", stream: this.stream.id, kind: lineKind(line), bytes: bytes.length };
    // The op id a line takes its client to: a harness that kills the client can tell from it how
    // far the stream had gone when the signal came.
    if (line.data) {
      entry.ops = line.data.data.length;
      if (entry.ops > 0) entry.lastOpId = String(line.data.data.at(-1).op_id);
    } else if (typeof line[entry.kind]?.last_op_id === "string") entry.lastOpId = line[entry.kind].last_op_id;
    this.backend.log.append(entry);
    this.pending.push(bytes);
    this.pendingBytes += bytes.length;
    if (this.pendingBytes >= FLUSH_BYTES || fault?.kind === "pieces") return this.flush();
    return true;
  }

  async flush() {
    if (this.pending.length === 0) return !this.stream.closed;
    const bytes = this.pending.length === 1 ? this.pending[0] : Buffer.concat(this.pending);
    this.pending = [];
    this.pendingBytes = 0;
    if (this.fault?.kind === "pieces") {
      const size = Math.max(1, this.fault.size ?? 1);
      for (let i = 0; i < bytes.length && !this.stream.closed; i += size) {
        await this.#write(bytes.subarray(i, i + size));
        await new Promise((resolve) => setImmediate(resolve));
      }
      return !this.stream.closed;
    }
    return this.#write(bytes);
  }

  async #write(bytes) {
    if (this.stream.closed) return false;
    if (!this.res.write(bytes)) await drained(this.res);
    return !this.stream.closed;
  }

  // `token_expires_in`: the test's next value when one is set, else its value for every line when
  // that is set, else the token's own seconds left. A token that has expired ends the stream after
  // the line.
  async tokenExpiry(claims) {
    if (this.stream.closed) return false;
    const settings = this.backend.state.settings;
    let seconds = this.backend.state.tokens.secondsLeft(claims);
    if (settings.nextTokenExpiresIn !== null && settings.nextTokenExpiresIn !== undefined) {
      seconds = settings.nextTokenExpiresIn;
      settings.nextTokenExpiresIn = null;
    } else if (settings.tokenExpiresIn !== null && settings.tokenExpiresIn !== undefined) {
      seconds = settings.tokenExpiresIn;
    }
    if (!(await this.line({ token_expires_in: seconds })) || !(await this.flush())) return false;
    if (seconds <= 0) {
      this.res.end();
      this.stream.closed = true;
      return false;
    }
    return true;
  }
}

// Until the response can take more, or has closed; both listeners go either way, as a stream
// waits here again and again.
function drained(res) {
  return new Promise((resolve) => {
    const over = () => {
      res.off("drain", over);
      res.off("close", over);
      resolve();
    };
    res.on("drain", over);
    res.on("close", over);
  });
}

async function writeEndlessLine(res, stream) {
  const chunk = Buffer.alloc(64 * 1024, "x");
  res.write('{"data":"');
  while (!stream.closed) {
    if (!res.write(chunk)) await drained(res);
  }
}
