// The request log that the control API serves: every finished request of every server, connections
// opened and closed, and the sync lines sent, each with a sequence number. Readers long-poll for
// entries after the last sequence they saw. The log is bounded: the oldest entries fall off first.

const DEFAULT_CAPACITY = 50_000;

export class RequestLog {
  #entries = [];
  #seq = 0;
  #waiters = new Set();
  #capacity;

  constructor(capacity = DEFAULT_CAPACITY) {
    this.#capacity = capacity;
  }

  get lastSeq() {
    return this.#seq;
  }

  append(entry) {
    const stored = { seq: ++this.#seq, at: Date.now(), ...entry };
    this.#entries.push(stored);
    if (this.#entries.length > this.#capacity) this.#entries.splice(0, this.#entries.length - this.#capacity);
    for (const wake of this.#waiters) wake();
    return stored;
  }

  // Entries with a sequence above `after` that pass `filter`.
  since(after = 0, filter = () => true) {
    const first = this.#entries.findIndex((e) => e.seq > after);
    if (first < 0) return [];
    return this.#entries.slice(first).filter(filter);
  }

  // Waits up to `waitMs` for at least one entry above `after` that passes `filter`.
  async wait(after, waitMs, filter = () => true) {
    const deadline = Date.now() + waitMs;
    for (;;) {
      const found = this.since(after, filter);
      const left = deadline - Date.now();
      if (found.length > 0 || left <= 0) return found;
      await new Promise((resolve) => {
        const wake = () => {
          clearTimeout(timer);
          this.#waiters.delete(wake);
          resolve();
        };
        const timer = setTimeout(wake, left);
        this.#waiters.add(wake);
      });
    }
  }

  clear() {
    this.#entries = [];
  }
}
