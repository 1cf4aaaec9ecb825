// Faults that the control API arms for the next n requests that match a server, a method and a path
// prefix. Each request takes at most one fault: the first armed one that matches, in arming order.
//
// A fault with a `share` (above 0, at most 1) takes only that share of the requests it matches,
// drawn from a random source of its own that `seed` starts (0 unless given), so that the same
// requests in the same order meet the same faults again. It stays armed until cleared, or for
// `count` requests taken when that is given. A request it passes over goes on to the faults armed
// after it: of two faults with share 0.1 each, the second takes 0.1 of the other 0.9.
//
// Kinds (the `kind` member), for every server:
//   status   answer `status` with `headers` (an object or a list of pairs) and `body` (text), its
//            length declared unless `chunked`
//   delay    wait `ms`, then handle the request as usual
//   hang     never send the head; the socket stays open until the client gives up
//   drop     destroy the socket without a reply
//   drop-after  handle the request as usual (what the route stores stays stored), then destroy the
//            socket where the answer's first bytes would have gone: a reply lost on its way back
//   silence  send the head and the first half of the answer's body, then nothing more; on the sync
//            stream (which handles it itself), the head and nothing more
// and on the sync stream only (handled by the stream itself):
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
const KINDS = new Set([
  "status",
  "delay",
  "hang",
  "drop",
  "drop-after",
  "silence",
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

// mulberry32: small, fast and the same on every machine, which is all a replayable draw needs. The
// power-cut journey draws its kills from it too.
export function randomSource(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export class FaultTable {
  #faults = [];
  #draws = new Map(); // fault id -> its random source, kept out of what list() shows
  #nextId = 1;

  arm(spec) {
    if (!SERVERS.has(spec.server)) throw new Error(`unknown server ${JSON.stringify(spec.server)}`);
    if (!KINDS.has(spec.kind)) throw new Error(`unknown fault kind ${JSON.stringify(spec.kind)}`);
    const shared = spec.share !== undefined;
    if (shared && !(typeof spec.share === "number" && spec.share > 0 && spec.share <= 1))
      throw new Error("share must be a number above 0 and at most 1");
    if (
      spec.seed !== undefined &&
      !(shared && Number.isInteger(spec.seed) && spec.seed >= 0 && spec.seed <= 0xffffffff)
    ) {
      throw new Error("seed goes with a share and must be an integer from 0 to 4294967295");
    }
    const count = spec.count ?? (shared ? null : 1);
    if (count !== null && (!Number.isInteger(count) || count < 1)) throw new Error("count must be a positive integer");
    const fault = { ...spec, id: this.#nextId++, remaining: count };
    if (shared) {
      fault.seen = 0;
      fault.taken = 0;
      this.#draws.set(fault.id, randomSource(spec.seed ?? 0));
    }
    this.#faults.push(fault);
    return fault.id;
  }

  // `applies(fault)` tells whether the request can carry out a fault of that kind at all; one that
  // it cannot stays armed for a request that can.
  // A fault with a share draws once for every request that it matches and that no fault before it
  // took, so that the same requests in the same order draw the same.
  take(server, method, path, applies = () => true) {
    const index = this.#faults.findIndex((f) => {
      const matches =
        f.server === server &&
        (f.method === undefined || f.method === method) &&
        (f.path === undefined || path.startsWith(f.path)) &&
        applies(f);
      if (!matches || f.share === undefined) return matches;
      f.seen++;
      return this.#draws.get(f.id)() < f.share;
    });
    if (index < 0) return null;
    const fault = this.#faults[index];
    if (fault.share !== undefined) fault.taken++;
    if (fault.remaining !== null && --fault.remaining === 0) {
      this.#faults.splice(index, 1);
      this.#draws.delete(fault.id);
    }
    return fault;
  }

  list() {
    return this.#faults.map((f) => ({ ...f }));
  }

  clear() {
    this.#faults = [];
    this.#draws.clear();
  }
}
