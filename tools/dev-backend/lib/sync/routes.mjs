// The sync service: the download stream and write checkpoints, under the configured base path.
// Both demand "Token " and a sync token that the store back end issued.
import { openStream } from "./stream.mjs";

export function syncRoutes(backend) {
  const base = backend.options.syncBase ?? "/";
  return async (ctx) => {
    if (!ctx.path.startsWith(base)) return;
    const rest = ctx.path.slice(base.length);
    if (rest !== "sync/stream" && rest !== "write-checkpoint2.json") return;
    const claims = syncClaims(backend, ctx);
    if (!claims) return ctx.send(401, { error: "Invalid or expired sync token" });
    if (rest === "sync/stream") {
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
    const n = backend.state.nextWriteCheckpoint(clientId);
    return ctx.send(200, { data: { write_checkpoint: String(n) } });
  };
}

function syncClaims(backend, ctx) {
  const header = ctx.header("authorization");
  if (typeof header !== "string" || !header.startsWith("Token ")) return null;
  return backend.state.tokens.verify(header.slice("Token ".length), "sync");
}
