// The sync service: the download stream and write checkpoints, under the configured base path.
// Both demand "Token " and a sync token that the store back end issued.
import { openStream } from "./stream.mjs";

const WRITE_CHECKPOINT = "write-checkpoint2.json";
// Fault kinds that only the write-checkpoint route carries out.
const WRITE_CHECKPOINT_FAULTS = new Set(["body", "content-length"]);

// The route a request path names under the base path: "sync/stream", the write checkpoint, or null.
function routeOf(base, path) {
  if (!path.startsWith(base)) return null;
  const rest = path.slice(base.length);
  return rest === "sync/stream" || rest === WRITE_CHECKPOINT ? rest : null;
}

// A write-checkpoint fault waits for a write-checkpoint request: another would only use it up.
export function syncFaultApplies(backend) {
  const base = backend.options.syncBase ?? "/";
  return (fault, url) => {
    if (!WRITE_CHECKPOINT_FAULTS.has(fault.kind)) return true;
    let path;
    try {
      path = new URL(url, "http://127.0.0.1").pathname;
    } catch {
      return false; // no route takes a request whose path does not parse
    }
    return routeOf(base, path) === WRITE_CHECKPOINT;
  };
}

export function syncRoutes(backend) {
  const base = backend.options.syncBase ?? "/";
  return async (ctx) => {
    const route = routeOf(base, ctx.path);
    if (!route) return;
    const claims = syncClaims(backend, ctx);
    if (!claims) return ctx.send(401, { error: "Invalid or expired sync token" });
    if (route === "sync/stream") {
      if (ctx.method !== "POST") return ctx.send(405, { error: "POST only" });
      let request;
      try {
        request = ctx.json();
      } catch {
        return ctx.send(400, { error: "the stream request is not JSON" });
      }
      if (typeof request !== "object" || request === null || Array.isArray(request)) {
        return ctx.send(400, { error: "the stream request is not an object" });
      }
      return openStream(backend, ctx, claims, request);
    }
    if (ctx.method !== "GET") return ctx.send(405, { error: "GET only" });
    const clientId = ctx.url.searchParams.get("client_id");
    if (!clientId) return ctx.send(400, { error: "client_id is required" });
    const { fault } = ctx;
    if (fault?.kind === "body") {
      const text = fault.text.repeat(fault.repeat ?? 1);
      return ctx.send(200, Buffer.from(text, "utf8"), { "Content-Type": "application/json" });
    }
    const n = backend.state.nextWriteCheckpoint(clientId);
    const answer = { data: { write_checkpoint: String(n) } };
    if (fault?.kind === "content-length") return sendCut(ctx, answer, fault.value);
    return ctx.send(200, answer);
  };
}

// A 200 that declares `length` bytes and sends fewer: as much of the answer as stays below it, then
// the connection closes. The end of the socket waits for the bytes written before it.
function sendCut(ctx, answer, length) {
  const bytes = Buffer.from(JSON.stringify(answer), "utf8");
  const sent = bytes.subarray(0, Math.min(bytes.length, length - 1));
  ctx.streaming = true;
  ctx.res.writeHead(200, { "Content-Type": "application/json", "Content-Length": length });
  ctx.res.flushHeaders();
  // A client that went meanwhile leaves no socket to end.
  const socket = ctx.res.socket;
  ctx.res.write(sent, () => socket?.end());
  if (sent.length === 0) socket?.end();
}

function syncClaims(backend, ctx) {
  const header = ctx.header("authorization");
  if (typeof header !== "string" || !header.startsWith("Token ")) return null;
  return backend.state.tokens.verify(header.slice("Token ".length), "sync");
}
