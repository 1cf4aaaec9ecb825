// Data sets for the sync tests: buckets of operations that stand in for the seeded ones for every
// sync token while they are set, either loaded as given or generated from a few sizes. Streams that
// are open when a data set comes or goes are ended, so that their clients reconnect to the new one.
import { integer, list, onlyKeys, refuse, string } from "./input.mjs";
import { dataText, putDatasetRow, removeDatasetRow } from "../dataset-rows.mjs";

const OPS = new Set(["PUT", "REMOVE", "MOVE", "CLEAR"]);

function endStreams(backend) {
  for (const stream of [...backend.streams.values()]) stream.close();
}

// Drops the current data set's buckets and the data set itself, and with them the record of the
// uploads applied to it: a client that uploads to the next one starts afresh there.
export function clearDataset(backend) {
  const state = backend.state;
  for (const name of state.dataset?.buckets ?? []) state.buckets.delete(name);
  state.dataset = null;
  state.crudTransactions.clear();
  state.saveSoon();
  endStreams(backend);
}

// Makes the named buckets afresh for a new data set; a name the seeded state uses is refused, so that
// a data set never mixes into the seeded buckets.
function freshBuckets(backend, specs) {
  const state = backend.state;
  const own = new Set(state.dataset?.buckets ?? []);
  const names = new Set();
  for (const { name } of specs) {
    if (names.has(name)) refuse(`bucket ${name} is named twice`);
    if (state.buckets.has(name) && !own.has(name)) refuse(`bucket ${name} belongs to the seeded state`);
    names.add(name);
  }
  clearDataset(backend);
  return specs.map(({ name, priority }) => state.bucket(name, priority));
}

function checkRow(row, what, withData) {
  onlyKeys(row, withData ? ["bucket", "table", "id", "data"] : ["bucket", "table", "id"], what);
  string(row, "bucket");
  string(row, "table");
  if (typeof row.id !== "string" && !Number.isInteger(row.id)) refuse(`${what}: id must be a text or an integer`);
  if (withData && row.data === undefined) refuse(`${what}: data is missing`);
}

// {buckets: [{name, priority, ops?}], rows?: [{bucket, table, id, data}]}
export function loadDataset(backend, body) {
  onlyKeys(body, ["buckets", "rows", "perLine", "perCheckpoint"], "a data set");
  const specs = list(body, "buckets");
  if (specs.length === 0) refuse("a data set needs at least one bucket");
  for (const spec of specs) {
    onlyKeys(spec, ["name", "priority", "ops"], "a bucket");
    string(spec, "name");
    integer(spec, "priority", { max: 3 });
    for (const op of list(spec, "ops", { optional: true })) {
      onlyKeys(op, ["op", "object_type", "object_id", "subkey", "data", "checksum"], "an operation");
      if (!OPS.has(op.op)) refuse(`op must be one of ${[...OPS].join(", ")}`);
      if (op.checksum !== undefined) integer(op, "checksum", { max: 0xffffffff });
    }
  }
  const names = new Set(specs.map((s) => s.name));
  const rows = list(body, "rows", { optional: true });
  for (const row of rows) {
    checkRow(row, "a row", true);
    if (!names.has(row.bucket)) refuse(`row ${row.table}/${row.id}: no bucket ${row.bucket} in the data set`);
  }
  const sizes = lineSizes(body);

  const state = backend.state;
  const buckets = new Map(freshBuckets(backend, specs).map((b) => [b.name, b]));
  for (const spec of specs) {
    for (const op of spec.ops ?? []) {
      const data = op.data === undefined || op.data === null ? null : dataText(op.data);
      state.appendOp(buckets.get(spec.name), {
        ...op,
        object_id: op.object_id == null ? null : String(op.object_id),
        data,
      });
    }
  }
  for (const row of rows) {
    state.appendOp(buckets.get(row.bucket), {
      op: "PUT",
      object_type: row.table,
      object_id: String(row.id),
      data: dataText(row.data),
    });
  }
  state.dataset = { buckets: specs.map((s) => s.name), ...sizes };
  state.saveSoon();
  return summary(state);
}

// How the sync stream cuts a data set: operations per data line and per checkpoint (null: its own).
function lineSizes(body) {
  return {
    perLine: body.perLine === undefined || body.perLine === null ? null : integer(body, "perLine", { min: 1 }),
    perCheckpoint:
      body.perCheckpoint === undefined || body.perCheckpoint === null
        ? null
        : integer(body, "perCheckpoint", { min: 1 }),
  };
}

// A row's JSON text of exactly `size` bytes where the size allows it (the smallest row is longer):
// its number and a filler text that differs from row to row, so nothing downstream can collapse
// the rows into one.
export function generatedRow(n, size) {
  const head = `{"n":${n},"text":"`;
  const tail = '"}';
  const length = Math.max(0, size - head.length - tail.length);
  let x = Math.imul(n + 1, 0x9e3779b1) >>> 0 || 1;
  let text = "";
  while (text.length < length) {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    text += (x >>> 0).toString(36);
  }
  return head + text.slice(0, length) + tail;
}

// {ops, rowSize, buckets, tables, perLine, perCheckpoint}: PUTs of rows "0".."ops-1", row n in bucket
// "bucket<n mod buckets>" and table "t<(n div buckets) mod tables>".
export function generateDataset(backend, body) {
  onlyKeys(
    body,
    ["ops", "rowSize", "buckets", "tables", "priority", "perLine", "perCheckpoint"],
    "a generated data set",
  );
  const ops = integer(body, "ops", { max: 5_000_000 });
  const rowSize = integer(body, "rowSize", { max: 16 * 1024 * 1024, fallback: 100 });
  const bucketCount = integer(body, "buckets", { min: 1, max: 10_000, fallback: 1 });
  const tableCount = integer(body, "tables", { min: 1, max: 10_000, fallback: 1 });
  const priority = integer(body, "priority", { max: 3, fallback: 3 });
  const sizes = lineSizes(body);

  const state = backend.state;
  const specs = Array.from({ length: bucketCount }, (_, i) => ({ name: `bucket${i}`, priority }));
  const buckets = freshBuckets(backend, specs);
  for (let n = 0; n < ops; n++) {
    const table = `t${Math.floor(n / bucketCount) % tableCount}`;
    state.appendOp(buckets[n % bucketCount], {
      op: "PUT",
      object_type: table,
      object_id: String(n),
      data: generatedRow(n, rowSize),
    });
  }
  state.dataset = { buckets: specs.map((s) => s.name), ...sizes };
  state.saveSoon();
  return summary(state);
}

// {put: [{bucket, table, id, data}], remove: [{bucket, table, id}]}: operations appended to the data
// set's buckets, which open streams send on.
export function changeRows(backend, body) {
  onlyKeys(body, ["put", "remove"], "a change of rows");
  const state = backend.state;
  if (!state.dataset) refuse("there is no data set: load or generate one first", 409);
  const own = new Set(state.dataset.buckets);
  const puts = list(body, "put", { optional: true });
  const removes = list(body, "remove", { optional: true });
  for (const [rows, withData] of [
    [puts, true],
    [removes, false],
  ]) {
    for (const row of rows) {
      checkRow(row, withData ? "a row to put" : "a row to remove", withData);
      if (!own.has(row.bucket)) refuse(`no bucket ${row.bucket} in the data set`);
    }
  }
  const opIds = [];
  for (const row of puts)
    opIds.push(putDatasetRow(state, state.buckets.get(row.bucket), row.table, row.id, row.data).op_id);
  for (const row of removes)
    opIds.push(removeDatasetRow(state, state.buckets.get(row.bucket), row.table, row.id).op_id);
  return { opIds, lastOpId: state.lastOpId };
}

export function summary(state) {
  return {
    epoch: state.epoch,
    lastOpId: state.lastOpId,
    dataset: state.dataset,
    buckets: [...state.buckets.values()].map((b) => ({
      name: b.name,
      priority: b.priority,
      ops: b.ops.length,
      checksum: b.checksum,
      lastOpId: b.lastOpId,
    })),
  };
}
