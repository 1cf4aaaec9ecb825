// A back end in the test's own process, sync tokens for it, and generated data sets whose current
// rows the generator keeps on its own, so that what a client ends with can be checked against them.
import { startBackend } from "../lib/backend.mjs";

export async function startTestBackend(options = {}) {
  return startBackend({ ports: { api: 0, sync: 0, control: 0, printer: 0 }, state: null, seed: "empty", ...options });
}

export function syncToken(backend, claims = {}, lifetime = 60) {
  return backend.state.tokens.issue({ kind: "sync", sub: 1, tenant: 1, store: null, ...claims }, lifetime);
}

// A small deterministic random source (a 32-bit xorshift), so a data set is the same every run.
export function random(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >> 17;
    x ^= x << 5;
    x >>>= 0;
    return x / 4294967296;
  };
}

// The data set of a state: its buckets and, per bucket, the rows that its operations leave
// ("type/id/subkey" -> data), kept here as the operations are appended.
export class Dataset {
  constructor(state, buckets, { perLine, perCheckpoint } = {}) {
    this.state = state;
    this.names = buckets.map(([name]) => name);
    this.rows = new Map();
    for (const [name, priority] of buckets) {
      state.bucket(name, priority);
      this.rows.set(name, new Map());
    }
    state.dataset = { buckets: this.names, perLine, perCheckpoint };
  }

  bucket(name) {
    return this.state.buckets.get(name);
  }

  put(name, type, id, value, subkey = null) {
    const data = JSON.stringify(value);
    this.state.appendOp(this.bucket(name), { op: "PUT", object_type: type, object_id: id, subkey, data });
    this.rows.get(name).set(`${type}/${id}/${subkey}`, data);
  }

  remove(name, type, id, subkey = null) {
    this.state.appendOp(this.bucket(name), { op: "REMOVE", object_type: type, object_id: id, subkey });
    this.rows.get(name).delete(`${type}/${id}/${subkey}`);
  }

  // Every current row, over all buckets.
  allRows() {
    const all = new Map();
    for (const rows of this.rows.values()) for (const [k, v] of rows) all.set(k, v);
    return all;
  }

  // Appends `count` operations spread over the buckets: new rows, rows replaced by a later PUT and
  // rows removed. `row(rand, n)` makes a row's value; ids are unique per bucket.
  generate(count, { seed = 7, tables = ["items"], row = defaultRow } = {}) {
    const rand = random(seed);
    this.serial ??= 0;
    for (let i = 0; i < count; i++) {
      const name = this.names[Math.floor(rand() * this.names.length)];
      const keys = [...this.rows.get(name).keys()];
      const pick = rand();
      if (keys.length > 3 && pick < 0.1) {
        const [type, id] = keys[Math.floor(rand() * keys.length)].split("/");
        this.remove(name, type, id);
      } else if (keys.length > 3 && pick < 0.45) {
        const [type, id] = keys[Math.floor(rand() * keys.length)].split("/");
        this.put(name, type, id, row(rand, this.serial++));
      } else {
        const type = tables[Math.floor(rand() * tables.length)];
        this.put(name, type, `${name}-${this.serial}`, row(rand, this.serial++));
      }
    }
  }
}

export function defaultRow(rand, n) {
  return {
    name: `row ${n} «${Math.floor(rand() * 1000)}»`,
    qty: Math.floor(rand() * 100),
    note: n % 5 ? null : 'line\nbreak "quoted" \\ back',
  };
}
