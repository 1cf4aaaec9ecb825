// The rows of the data set: what its buckets' operations leave, per table and id, and the one way
// to change them (a PUT or a REMOVE appended to a bucket of the data set), for the control API's
// `POST /dataset/rows` and the store back end's CRUD uploads alike.
//
// A row here is an operation's table and id without a subkey: operations with a subkey stand for
// other rows and are left out. A row held by two buckets is the one of the latest PUT, as a client
// applies them.
//
// Buckets are read again only where they changed: a bucket's operations grow at the end, and a
// compaction or a rewrite gives it a new list, which is read whole.

const rowsOfBucket = new WeakMap();

const rowKey = (table, id) => `${table}\u0000${id}`;

// Follows a bucket's operations: { ops (the list read), read (how many), rows (key -> { table, id,
// data }), tables (every table an operation named) }.
function bucketRows(bucket) {
  let seen = rowsOfBucket.get(bucket);
  if (!seen || seen.ops !== bucket.ops || seen.read > bucket.ops.length) {
    seen = { ops: bucket.ops, read: 0, rows: new Map(), tables: new Set() };
    rowsOfBucket.set(bucket, seen);
  }
  for (; seen.read < bucket.ops.length; seen.read++) {
    const op = bucket.ops[seen.read];
    if (op.op === "CLEAR") seen.rows.clear();
    if (
      (op.op !== "PUT" && op.op !== "REMOVE") ||
      op.subkey !== null ||
      op.object_type === null ||
      op.object_id === null
    )
      continue;
    seen.tables.add(op.object_type);
    const key = rowKey(op.object_type, op.object_id);
    if (op.op === "PUT") seen.rows.set(key, { table: op.object_type, id: op.object_id, data: op.data, opId: op.op_id });
    else seen.rows.delete(key);
  }
  return seen;
}

// The data set's buckets that exist, in its order (a bucket named before it holds anything has none).
function datasetBuckets(state) {
  return (state.dataset?.buckets ?? []).map((name) => state.buckets.get(name)).filter(Boolean);
}

// The row `table`/`id` of the data set, as { bucket, data (its text) }, or null.
export function findDatasetRow(state, table, id) {
  const key = rowKey(table, String(id));
  let found = null;
  for (const bucket of datasetBuckets(state)) {
    const row = bucketRows(bucket).rows.get(key);
    if (row && (!found || found.opId < row.opId)) found = { bucket, data: row.data, opId: row.opId };
  }
  return found && { bucket: found.bucket, data: found.data };
}

// The data set's current rows of `table` (each { id, data }), or null when no operation of the data
// set ever named that table.
export function datasetTableRows(state, table) {
  const rows = new Map();
  let named = false;
  for (const bucket of datasetBuckets(state)) {
    const seen = bucketRows(bucket);
    if (!seen.tables.has(table)) continue;
    named = true;
    for (const row of seen.rows.values()) {
      if (row.table !== table) continue;
      const held = rows.get(row.id);
      if (!held || held.opId < row.opId) rows.set(row.id, row);
    }
  }
  return named
    ? [...rows.values()].sort((a, b) => (a.opId < b.opId ? -1 : 1)).map(({ id, data }) => ({ id, data }))
    : null;
}

// A row's data text as an object, or null when it is no JSON object (a loaded data set's rows may
// carry any text).
export function rowObject(text) {
  if (typeof text !== "string") return null;
  try {
    const value = JSON.parse(text);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

// A row's data as the operation carries it: a text as it is, anything else as its JSON text.
export const dataText = (data) => (typeof data === "string" ? data : JSON.stringify(data));

export function putDatasetRow(state, bucket, table, id, data) {
  return state.appendOp(bucket, { op: "PUT", object_type: table, object_id: String(id), data: dataText(data) });
}

export function removeDatasetRow(state, bucket, table, id) {
  return state.appendOp(bucket, { op: "REMOVE", object_type: table, object_id: String(id) });
}
