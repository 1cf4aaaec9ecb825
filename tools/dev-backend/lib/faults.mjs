// Faults that the control API arms for the next n requests that match a server, a method and a path
// prefix. Each request takes at most one fault: the first armed one that matches, in arming order.
//
// Kinds (the `kind` member), for every server:
//   status   answer `status` with `headers` (an object or a list of pairs) and `body` (text)
//   delay    wait `ms`, then handle the request as usual
//   hang     never send the head; the socket stays open until the client gives up
//   drop     destroy the socket without a reply
// and on the sync stream only (handled by the stream itself):
//   silence      send the head, then nothing more
//   late         send the head, then wait `ms` before the first line and go on as usual
//   cut          after `lines` lines, send half of the next one and destroy the socket
//   end          end the body cleanly after `lines` lines
//   pieces       write every line in pieces of `size` bytes
//   endless-line after the head, one text line that never ends
//   huge-length  a BSON length header above 64 MiB, then nothing
//   content-type answer with `value` as Content-Type (null: none) and frame as the client would read it
// and on the sync service's write-checkpoint route only (handled by the route, and taken by no other
// request):
//   body           answer 200 with exactly `text` (`repeat` times over), and issue no write checkpoint
//   content-length issue the write checkpoint and answer 200 with Content-Length `value` but only
//                  the start of the answer (less than `value` bytes), then close the connection
const SERVERS = new Set(["api", "sync", "control"]);
const KINDS = new Set(["status", "delay", "hang", "drop", "silence", "late", "cut", "end", "pieces", "endless-line", "huge-length", "content-type", "body", "content-length"]);

export class FaultTable {
  #faults = [];
  #nextId = 1;

  arm(spec) {
    if (!SERVERS.has(spec.server)) throw new Error(`unknown server ${JSON.stringify(spec.server)}`);
    if (!KINDS.has(spec.kind)) throw new Error(`unknown fault kind ${JSON.stringify(spec.kind)}`);
    const count = spec.count ?? 1;
    if (!Number.isInteger(count) || count < 1) throw new Error("count must be a positive integer");
    const fault = { ...spec, id: this.#nextId++, remaining: count };
    this.#faults.push(fault);
    return fault.id;
  }

  // `applies(fault)` tells whether the request can carry out a fault of that kind at all; one that
  // it cannot stays armed for a request that can.
  take(server, method, path, applies = () => true) {
    const index = this.#faults.findIndex(
      (f) =>
        f.server === server &&
        (f.method === undefined || f.method === method) &&
        (f.path === undefined || path.startsWith(f.path)) &&
        applies(f),
    );
    if (index < 0) return null;
    const fault = this.#faults[index];
    if (--fault.remaining === 0) this.#faults.splice(index, 1);
    return fault;
  }

  list() {
    return this.#faults.map((f) => ({ ...f }));
  }

  clear() {
    this.#faults = [];
  }
}
