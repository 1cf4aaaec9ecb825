// The one state behind the back end, the sync service and the control API: the synchronised tables'
// rows, the buckets that carry them as operations, and the back end's own records (passwords,
// shifts, write checkpoints, the uploads applied to a data set, settings). Every change of a
// synchronised row appends one operation to the row's bucket; open sync streams listen for those
// appends ("ops") and for write checkpoints.
//
// Buckets, per epoch (a reset starts a new epoch and so new bucket names):
//   tenant.<tenant id>.e<epoch>      tenants, stores, users                      priority 1
//   catalogue.<tenant id>.e<epoch>   products, store_product_overrides, customers priority 3
//   branch.<store id>.e<epoch>       stock_movements, orders, orders_line_items   priority 3
// A loaded or generated data set (control API) replaces these for every sync token while it is set.
import { EventEmitter } from "node:events";
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, renameSync, writeFileSync, existsSync } from "node:fs";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { TokenIssuer } from "./tokens.mjs";
import { APP_TABLES } from "./schema.mjs";

const FORMAT = 1;
// Write checkpoints kept per client with their op ids. A checkpoint that stops short of every one
// kept claims none, which only makes the client wait for the next.
const KEPT_WRITE_CHECKPOINTS = 64;
const TENANT_TABLES = new Set(["tenants", "stores", "users"]);
const CATALOGUE_TABLES = new Set(["products", "store_product_overrides", "customers"]);
const BRANCH_TABLES = new Set(["stock_movements", "orders", "orders_line_items"]);

export const STREAMS = [
  { name: "tenant", is_default: true, errors: [] },
  { name: "catalogue", is_default: true, errors: [] },
  { name: "branch", is_default: true, errors: [] },
];

// An operation's checksum: the low 32 bits of the SHA-256 of its fields.
export function opChecksum(op) {
  const text = `${op.op_id}\n${op.op}\n${op.object_type ?? ""}\n${op.object_id ?? ""}\n${op.subkey ?? ""}\n${op.data ?? ""}`;
  return createHash("sha256").update(text).digest().readUInt32BE(28);
}

// A row's JSON text as one piece. Text built up by parts (as JSON.stringify builds its result) is
// otherwise joined by the first stream that encodes it, in the middle of sending; an operation is
// stored once and read by every stream.
function flat(text) {
  if (typeof text === "string" && text.length > 0) text.charCodeAt(0);
  return text;
}

export class Bucket {
  constructor(name, priority, ops = []) {
    this.name = name;
    this.priority = priority;
    this.ops = ops;
    this.checksum = 0;
    for (const op of ops) this.checksum = (this.checksum + op.checksum) >>> 0;
  }

  get lastOpId() {
    return this.ops.length ? this.ops[this.ops.length - 1].op_id : 0;
  }

  push(op) {
    this.ops.push(op);
    this.checksum = (this.checksum + op.checksum) >>> 0;
  }

  // The operations after `after`, up to `upTo` (both operation ids). Ids grow along the list.
  opsBetween(after, upTo) {
    let lo = 0;
    let hi = this.ops.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.ops[mid].op_id <= after) lo = mid + 1;
      else hi = mid;
    }
    let end = lo;
    while (end < this.ops.length && this.ops[end].op_id <= upTo) end++;
    return this.ops.slice(lo, end);
  }

  // The checksum of the operations up to `upTo`.
  checksumUpTo(upTo) {
    if (upTo >= this.lastOpId) return this.checksum;
    let sum = 0;
    for (const op of this.ops) {
      if (op.op_id > upTo) break;
      sum = (sum + op.checksum) >>> 0;
    }
    return sum;
  }

  countUpTo(upTo) {
    if (upTo >= this.lastOpId) return this.ops.length;
    return this.ops.filter((op) => op.op_id <= upTo).length;
  }
}

export const defaultSettings = (version) => ({
  framing: "auto", // "auto" (the client's Accept), "bson" or "ndjson"
  keepAlive: true,
  apiTokenLifetime: 12 * 3600,
  syncTokenLifetime: 3600,
  tokenExpiresEvery: 20, // seconds between `token_expires_in` lines on an open stream
  nextTokenExpiresIn: null, // the value of the next `token_expires_in` line, once
  tokenExpiresIn: null, // the value of the others (a sync service whose clock runs ahead); null: the token's own
  opsPerLine: 100,
  version, // the update bucket's published version
  versionMode: "value", // "value", "missing" (404) or "not-json"
  refuseTokenForStore: null, // a branch whose sync-token requests are refused with 403
});

export class State extends EventEmitter {
  constructor(dir, data) {
    super();
    this.setMaxListeners(0);
    this.dir = dir;
    this.#load(data);
    this.tokens = new TokenIssuer(data.secret);
    this.#pendingBuckets = new Set();
  }

  #pendingBuckets;
  #saveTimer = null;
  #lastSaveMs = 0;

  // Opens the state in `dir` (null: memory only). An empty or reset state is seeded by `seed(state)`.
  // `previous`, the open state a reset replaces, is read instead of the file: its last changes may
  // not be saved yet, and a state in memory has no file, yet the epoch and the counters must go on
  // from where it stands.
  static async open({ dir, reset = false, version = "0.0.0", seed, previous = null }) {
    let data = null;
    const file = dir ? join(dir, "state.json") : null;
    if (previous) data = previous.toJSON();
    else if (file && existsSync(file)) data = JSON.parse(readFileSync(file, "utf8"));
    const fresh = data === null || reset;
    const epoch = data ? data.epoch + (reset ? 1 : 0) : 1;
    if (fresh) {
      data = {
        format: FORMAT,
        epoch,
        secret: TokenIssuer.newSecret(),
        lastOpId: data?.lastOpId ?? 0,
        writeCheckpoint: data?.writeCheckpoint ?? 0,
        clientCheckpoints: {},
        crudTransactions: {},
        rows: {},
        buckets: [],
        accounts: {},
        shifts: {},
        counters: {},
        settings: defaultSettings(version),
        dataset: null,
      };
    }
    if (data.format !== FORMAT) throw new Error(`${file}: unknown state format ${data.format}`);
    if (dir) mkdirSync(dir, { recursive: true });
    const state = new State(dir, data);
    if (fresh && seed) await seed(state);
    state.saveNow();
    return state;
  }

  #load(data) {
    this.epoch = data.epoch;
    this.secret = data.secret;
    this.lastOpId = data.lastOpId;
    this.writeCheckpointCounter = data.writeCheckpoint;
    // A state saved before write checkpoints kept their op id holds the bare number.
    this.clientCheckpoints = new Map(
      Object.entries(data.clientCheckpoints).map(([client, kept]) => [
        client,
        typeof kept === "number" ? [{ n: kept, opId: 0 }] : kept,
      ]),
    );
    this.crudTransactions = new Map(Object.entries(data.crudTransactions ?? {}));
    this.rows = new Map();
    for (const name of APP_TABLES) this.rows.set(name, new Map(Object.entries(data.rows[name] ?? {})));
    this.buckets = new Map(data.buckets.map((b) => [b.name, new Bucket(b.name, b.priority, b.ops)]));
    this.accounts = data.accounts;
    this.shifts = data.shifts;
    this.counters = data.counters;
    this.settings = data.settings;
    this.dataset = data.dataset;
  }

  toJSON() {
    const rows = {};
    for (const [name, map] of this.rows) rows[name] = Object.fromEntries(map);
    return {
      format: FORMAT,
      epoch: this.epoch,
      secret: this.secret,
      lastOpId: this.lastOpId,
      writeCheckpoint: this.writeCheckpointCounter,
      clientCheckpoints: Object.fromEntries(this.clientCheckpoints),
      crudTransactions: Object.fromEntries(this.crudTransactions),
      rows,
      buckets: [...this.buckets.values()].map((b) => ({ name: b.name, priority: b.priority, ops: b.ops })),
      accounts: this.accounts,
      shifts: this.shifts,
      counters: this.counters,
      settings: this.settings,
      dataset: this.dataset,
    };
  }

  // A save writes the whole state, which grows with every order, and holds the event loop while it
  // does: a change is saved 200 ms later, or ten times as long as the last save took, so that saving
  // takes a tenth of the back end's time at most however large its state has grown.
  saveSoon() {
    if (!this.dir || this.#saveTimer) return;
    this.#saveTimer = setTimeout(() => this.saveNow(), Math.max(200, 10 * this.#lastSaveMs));
    this.#saveTimer.unref();
  }

  saveNow() {
    if (this.#saveTimer) clearTimeout(this.#saveTimer);
    this.#saveTimer = null;
    if (!this.dir) return;
    const started = performance.now();
    const file = join(this.dir, "state.json");
    writeFileSync(`${file}.tmp`, JSON.stringify(this.toJSON()));
    renameSync(`${file}.tmp`, file);
    this.#lastSaveMs = performance.now() - started;
  }

  // ---- ids ---------------------------------------------------------------------------------------

  // The next numeric id of a table whose ids the back end gives (users, products, customers, ...).
  nextId(table) {
    const next = (this.counters[table] ?? 0) + 1;
    this.counters[table] = next;
    return next;
  }

  // ---- buckets -----------------------------------------------------------------------------------

  bucketName(kind, id) {
    return `${kind}.${id}.e${this.epoch}`;
  }

  bucket(name, priority = 3) {
    let bucket = this.buckets.get(name);
    if (!bucket) {
      bucket = new Bucket(name, priority);
      this.buckets.set(name, bucket);
    }
    return bucket;
  }

  // The bucket that carries a row of a synchronised table, or null when the row names no owner.
  bucketOfRow(table, id, row) {
    if (TENANT_TABLES.has(table)) {
      const tenant = table === "tenants" ? id : row.tenant_id;
      return tenant == null ? null : this.bucket(this.bucketName("tenant", tenant), 1);
    }
    if (CATALOGUE_TABLES.has(table)) {
      return row.tenant_id == null ? null : this.bucket(this.bucketName("catalogue", row.tenant_id), 3);
    }
    if (BRANCH_TABLES.has(table)) {
      const store =
        table === "orders_line_items" ? this.rows.get("orders").get(row._parent_id)?.store_id : row.store_id;
      return store == null ? null : this.bucket(this.bucketName("branch", store), 3);
    }
    throw new Error(`no bucket for table ${table}`);
  }

  // The buckets a sync token for this tenant and branch reads, with the streams that name them.
  syncBuckets({ tenant, store }) {
    if (this.dataset) {
      return {
        streams: [{ name: "dataset", is_default: true, errors: [] }],
        // A bucket named before it holds anything is sent as empty; whoever fills it sets its priority.
        buckets: this.dataset.buckets.map((name) => ({
          bucket: this.buckets.get(name) ?? new Bucket(name, 3),
          stream: 0,
        })),
      };
    }
    const buckets = [
      { bucket: this.bucket(this.bucketName("tenant", tenant), 1), stream: 0 },
      { bucket: this.bucket(this.bucketName("catalogue", tenant), 3), stream: 1 },
    ];
    if (store != null) buckets.push({ bucket: this.bucket(this.bucketName("branch", store), 3), stream: 2 });
    return { streams: STREAMS, buckets };
  }

  // Appends one operation to a bucket; `fields` holds op, object_type, object_id, subkey and data.
  appendOp(bucket, fields) {
    const op = {
      op_id: ++this.lastOpId,
      op: fields.op,
      object_type: fields.object_type ?? null,
      object_id: fields.object_id ?? null,
      subkey: fields.subkey ?? null,
      data: flat(fields.data ?? null),
    };
    op.checksum = fields.checksum ?? opChecksum(op);
    bucket.push(op);
    this.#changed(bucket.name);
    return op;
  }

  #changed(bucketName) {
    if (this.#pendingBuckets.size === 0) {
      queueMicrotask(() => {
        const names = this.#pendingBuckets;
        this.#pendingBuckets = new Set();
        this.emit("ops", names);
      });
    }
    this.#pendingBuckets.add(bucketName);
    this.saveSoon();
  }

  // Superseded operations become MOVEs with their op id and checksum, so every sum stays as it was.
  compact(name) {
    const targets = name ? [this.buckets.get(name)].filter(Boolean) : [...this.buckets.values()];
    let moved = 0;
    for (const bucket of targets) {
      const latest = new Map();
      bucket.ops.forEach((op, index) => {
        if (op.op === "PUT" || op.op === "REMOVE") latest.set(`${op.object_type}/${op.object_id}/${op.subkey}`, index);
      });
      bucket.ops = bucket.ops.map((op, index) => {
        if (
          (op.op !== "PUT" && op.op !== "REMOVE") ||
          latest.get(`${op.object_type}/${op.object_id}/${op.subkey}`) === index
        )
          return op;
        moved++;
        return {
          op_id: op.op_id,
          op: "MOVE",
          object_type: null,
          object_id: null,
          subkey: null,
          data: null,
          checksum: op.checksum,
        };
      });
    }
    this.saveSoon();
    return moved;
  }

  // Rewrites a bucket behind a CLEAR: the CLEAR, then one PUT per row that the bucket holds now.
  rewrite(name) {
    const bucket = this.buckets.get(name);
    if (!bucket) throw new Error(`no bucket ${name}`);
    const current = new Map();
    for (const op of bucket.ops) {
      const key = `${op.object_type}/${op.object_id}/${op.subkey}`;
      if (op.op === "PUT") current.set(key, op);
      else if (op.op === "REMOVE") current.delete(key);
      else if (op.op === "CLEAR") current.clear();
    }
    bucket.ops = [];
    bucket.checksum = 0;
    this.appendOp(bucket, { op: "CLEAR" });
    for (const op of current.values()) {
      this.appendOp(bucket, {
        op: "PUT",
        object_type: op.object_type,
        object_id: op.object_id,
        subkey: op.subkey,
        data: op.data,
      });
    }
    return bucket.ops.length;
  }

  // ---- rows --------------------------------------------------------------------------------------

  table(name) {
    const map = this.rows.get(name);
    if (!map) throw new Error(`unknown table ${name}`);
    return map;
  }

  getRow(table, id) {
    return this.table(table).get(String(id)) ?? null;
  }

  // Stores the row whole and sends it down as a PUT.
  putRow(table, id, row) {
    const key = String(id);
    this.table(table).set(key, row);
    const bucket = this.bucketOfRow(table, key, row);
    if (bucket) this.appendOp(bucket, { op: "PUT", object_type: table, object_id: key, data: JSON.stringify(row) });
    else this.saveSoon();
    return row;
  }

  patchRow(table, id, changes) {
    const row = this.getRow(table, id);
    if (!row) throw new Error(`no ${table} row ${id}`);
    return this.putRow(table, id, { ...row, ...changes });
  }

  removeRow(table, id) {
    const key = String(id);
    const row = this.getRow(table, key);
    if (!row) return false;
    const bucket = this.bucketOfRow(table, key, row);
    this.table(table).delete(key);
    if (bucket) this.appendOp(bucket, { op: "REMOVE", object_type: table, object_id: key });
    else this.saveSoon();
    return true;
  }

  // ---- write checkpoints -------------------------------------------------------------------------

  // A new write checkpoint for a client: one counter for all, so n only ever grows. It stands for
  // everything stored when it was asked for, so it is kept with the op id reached then: a
  // checkpoint that stops short of that op id (a data set sent in several) lacks some of the
  // client's uploads and must not claim them.
  nextWriteCheckpoint(clientId) {
    const n = ++this.writeCheckpointCounter;
    const kept = this.clientCheckpoints.get(clientId) ?? [];
    kept.push({ n, opId: this.lastOpId });
    if (kept.length > KEPT_WRITE_CHECKPOINTS) kept.splice(0, kept.length - KEPT_WRITE_CHECKPOINTS);
    this.clientCheckpoints.set(clientId, kept);
    this.saveSoon();
    this.emit("write-checkpoint", clientId, n);
    return n;
  }

  // The client's last write checkpoint that a checkpoint up to op id `upTo` holds, or null.
  writeCheckpointAt(clientId, upTo) {
    const kept = this.clientCheckpoints.get(clientId) ?? [];
    for (let i = kept.length - 1; i >= 0; i--) if (kept[i].opId <= upTo) return kept[i].n;
    return null;
  }

  // ---- uploads to a data set ---------------------------------------------------------------------

  // What a client's transaction did when it was applied ({applied, lastOpId}), or null.
  crudTransaction(clientId, transactionId) {
    return this.crudTransactions.get(`${clientId}\u0000${transactionId}`) ?? null;
  }

  recordCrudTransaction(clientId, transactionId, outcome) {
    this.crudTransactions.set(`${clientId}\u0000${transactionId}`, outcome);
    this.saveSoon();
  }
}
