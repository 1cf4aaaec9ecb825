// The sync client's uploads: one transaction of local changes (PUT, PATCH, DELETE of rows) applied
// to the data set's rows as new operations in its buckets, which open streams send on. A
// transaction is known by its client and transaction id: the client repeats one whose answer it
// lost, and the repeat changes nothing.
//
// The whole body is checked before any entry is applied, so a refused transaction leaves no part
// of itself behind.
import { findDatasetRow, putDatasetRow, removeDatasetRow, rowObject } from "../dataset-rows.mjs";
import { errorOf, errorsOf, fieldError } from "./fields.mjs";

const BODY_FIELDS = { client_id: "text", transaction_id: "int", entries: "array" };
const ENTRY_FIELDS = { op: "text", type: "text", id: "text", data: "object?", metadata: "string?", old: "object?" };
const OPS = ["PUT", "PATCH", "DELETE"];

function crudProblem(body) {
  const problem = fieldError(body, BODY_FIELDS);
  if (problem) return problem;
  if (body.entries.length === 0) return "entries must hold at least one entry";
  for (const [position, entry] of body.entries.entries()) {
    const where = `entries[${position}].`;
    const entryProblem = fieldError(entry, ENTRY_FIELDS, where);
    if (entryProblem) return entryProblem;
    if (!OPS.includes(entry.op)) return `${where}op must be one of ${OPS.join(", ")}`;
  }
  return null;
}

// One entry against the rows as the entries before it left them. A new row goes to the data set's
// first bucket; a PATCH of a row that is missing, or whose data is no JSON object, puts `data` whole.
function applyEntry(state, firstBucket, { op, type, id, data }) {
  const found = findDatasetRow(state, type, id);
  if (op === "DELETE") {
    if (found) removeDatasetRow(state, found.bucket, type, id);
    return;
  }
  const changes = data ?? {};
  const merged = op === "PATCH" ? { ...(rowObject(found?.data) ?? {}), ...changes } : changes;
  putDatasetRow(state, found?.bucket ?? firstBucket, type, id, merged);
}

function uploadCrud(ctx, state, { body }) {
  const problem = crudProblem(body);
  if (problem) return ctx.send(400, errorsOf(problem));
  if (!state.dataset?.buckets.length) return ctx.send(409, errorOf("There is no data set to apply uploads to"));
  if (state.crudTransaction(body.client_id, body.transaction_id)) return ctx.send(200, { duplicate: true });
  const firstBucket = state.bucket(state.dataset.buckets[0]);
  for (const entry of body.entries) applyEntry(state, firstBucket, entry);
  const outcome = { applied: body.entries.length, lastOpId: String(state.lastOpId) };
  state.recordCrudTransaction(body.client_id, body.transaction_id, outcome);
  ctx.send(200, outcome);
}

export const crudRoutes = [{ method: "POST", path: "/api/ostrel/crud", token: true, handle: uploadCrud }];
