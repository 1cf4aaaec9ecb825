// Cashier shifts: opened with a float at one terminal, closed with the cash counted. The expected
// cash is the float plus the cash sales of that cashier at that terminal since the shift opened,
// voided sales left out. Shifts are the back end's own records (state.shifts), never synced down.
//
// A shift's cashier is kept as the till sent it (a number or its text) and compared as text, since
// the page holds user ids in both forms.
import { cents, errorsOf, fieldError, fromCents, nowIso, storePermitted } from "./fields.mjs";

const FILTERABLE = new Set(["id", "tenant", "store", "terminal", "cashier", "status"]);
const NOT_FOUND = "Not Found";

// GET /api/shifts?where[field][equals]=value&...&limit=n, newest first. Any other parameter is
// refused so that a query the till builds wrongly shows here instead of matching everything.
function listShifts(ctx, state, { user }) {
  const filters = [];
  let limit = 10;
  for (const [key, value] of ctx.url.searchParams) {
    const where = /^where\[(\w+)\]\[equals\]$/.exec(key);
    if (where && FILTERABLE.has(where[1])) filters.push([where[1], value]);
    else if (key === "limit" && /^[1-9]\d{0,3}$/.test(value)) limit = Number(value);
    else return ctx.send(400, errorsOf(`unsupported query parameter ${key}`));
  }
  const docs = Object.values(state.shifts)
    .filter((doc) => doc.tenant === user.tenant_id && filters.every(([field, value]) => String(doc[field]) === value))
    .sort((a, b) => (a.openedAt < b.openedAt ? 1 : a.openedAt > b.openedAt ? -1 : 0));
  ctx.send(200, { docs: docs.slice(0, limit), totalDocs: docs.length });
}

function openShift(ctx, state, { body, user }) {
  const problem = fieldError(body, {
    tenant: "int",
    store: "int",
    terminal: "text",
    cashier: "cashier",
    openingFloat: "amount",
  });
  if (problem) return ctx.send(400, errorsOf(problem));
  if (body.tenant !== user.tenant_id || !storePermitted(state, user, body.store)) {
    return ctx.send(403, errorsOf("Store not permitted for this user"));
  }
  const open = Object.values(state.shifts).some(
    (doc) => doc.status === "open" && doc.terminal === body.terminal && String(doc.cashier) === String(body.cashier),
  );
  if (open) return ctx.send(400, errorsOf("Shift already open"));
  const id = String(state.nextId("shifts"));
  const doc = {
    id,
    tenant: body.tenant,
    store: body.store,
    terminal: body.terminal,
    cashier: body.cashier,
    openingFloat: body.openingFloat,
    status: "open",
    openedAt: nowIso(),
  };
  state.shifts[id] = doc;
  state.saveSoon();
  ctx.send(201, { doc });
}

// The cash a shift should hold now, in cents.
export function expectedCashCents(state, shift) {
  let sum = cents(shift.openingFloat);
  for (const order of state.table("orders").values()) {
    if (
      order.tender_type === "cash" &&
      order.status !== "voided" &&
      order.terminal === shift.terminal &&
      String(order.cashier_id) === String(shift.cashier) &&
      order.created_at >= shift.openedAt
    ) {
      sum += cents(order.total);
    }
  }
  return sum;
}

function closeShift(ctx, state, { body, user, params }) {
  const doc = state.shifts[params.id];
  if (!doc || doc.tenant !== user.tenant_id) return ctx.send(404, errorsOf(NOT_FOUND));
  const problem =
    fieldError(body, { status: "text", closingCashCounted: "amount" }) ??
    (body.status === "closed" ? null : 'status must be "closed"');
  if (problem) return ctx.send(400, errorsOf(problem));
  if (doc.status !== "open") return ctx.send(400, errorsOf("Shift already closed"));
  const expected = expectedCashCents(state, doc);
  Object.assign(doc, {
    status: "closed",
    closedAt: nowIso(),
    closingCashCounted: body.closingCashCounted,
    expectedCash: fromCents(expected),
    variance: fromCents(cents(body.closingCashCounted) - expected),
  });
  state.saveSoon();
  ctx.send(200, { doc });
}

export const shiftRoutes = [
  { method: "GET", path: "/api/shifts", token: true, handle: listShifts },
  { method: "POST", path: "/api/shifts", token: true, handle: openShift },
  { method: "PATCH", path: /^\/api\/shifts\/([^/]+)$/, token: true, handle: closeShift },
];
