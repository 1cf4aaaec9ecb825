// Uploads from the till: sales made at the till (with their lines and the stock they take) and
// stock movements. Both are idempotent by the client's id: the connector repeats an upload whose
// answer it lost, so a known id answers 200 with what is stored and changes nothing.
//
// The seeds write their past sales through recordOrder too, so seeded and uploaded sales have one
// shape.
import { fullRow } from "../schema.mjs";
import { errorsOf, fieldError, storePermitted } from "./fields.mjs";

const ORDER_FIELDS = {
  cashier: "cashier",
  createdOffline: "bool",
  customer: "int?",
  discountTotal: "number",
  id: "uuid",
  lineItems: "array",
  paymentStatus: "text",
  status: "text",
  store: "int",
  taxTotal: "number",
  tenant: "int",
  tenderType: "text",
  terminal: "text",
  terminalName: "string",
  total: "number",
};

const LINE_FIELDS = {
  discount: "number",
  product: "int",
  quantity: "positive",
  unitPrice: "number",
  variant: "string?",
};

const MOVEMENT_FIELDS = {
  clientTimestamp: "string?",
  id: "text",
  product: "int",
  quantityDelta: "number",
  reason: "text",
  relatedOrder: "string?",
  sourceTerminal: "string?",
  store: "int",
  tenant: "int",
  variant: "string?",
};

function orderProblem(body) {
  const problem = fieldError(body, ORDER_FIELDS);
  if (problem) return problem;
  if (body.lineItems.length === 0) return "lineItems must hold at least one line";
  for (const [position, line] of body.lineItems.entries()) {
    const lineProblem = fieldError(line, LINE_FIELDS, `lineItems[${position}].`);
    if (lineProblem) return lineProblem;
  }
  return null;
}

export const lineItemId = (orderId, position) => `${orderId}:${position}`;

// The lines of an order in their order.
export function lineItemsOf(state, orderId) {
  const lines = [];
  for (const [id, row] of state.table("orders_line_items")) if (row._parent_id === orderId) lines.push({ id, ...row });
  return lines.sort((a, b) => a._order - b._order);
}

// Stores a sale: the order row first (its lines reach their bucket through it), then one row per
// line and one "sale" stock movement per line. `createdAt` and `syncedAt` are Dates.
export function recordOrder(state, order, { createdAt = new Date(), syncedAt = createdAt } = {}) {
  const created = createdAt.toISOString();
  const synced = syncedAt.toISOString();
  state.putRow(
    "orders",
    order.id,
    fullRow("orders", {
      tenant_id: order.tenant,
      store_id: order.store,
      terminal: order.terminal,
      terminal_name: order.terminalName,
      cashier_id: order.cashier,
      customer_id: order.customer ?? null,
      tax_total: order.taxTotal,
      discount_total: order.discountTotal,
      total: order.total,
      tender_type: order.tenderType,
      payment_status: order.paymentStatus,
      settled_at: null,
      status: order.status,
      created_offline: order.createdOffline ? 1 : 0,
      synced_at: synced,
      updated_at: synced,
      created_at: created,
    }),
  );
  order.lineItems.forEach((line, position) => {
    state.putRow(
      "orders_line_items",
      lineItemId(order.id, position),
      fullRow("orders_line_items", {
        _parent_id: order.id,
        _order: position,
        product_id: line.product,
        variant: line.variant ?? null,
        quantity: line.quantity,
        unit_price: line.unitPrice,
        discount: line.discount,
      }),
    );
  });
  order.lineItems.forEach((line, position) => {
    state.putRow(
      "stock_movements",
      `${order.id}:sale:${position}`,
      movementRow(
        {
          tenant: order.tenant,
          store: order.store,
          product: line.product,
          variant: line.variant,
          quantityDelta: -line.quantity,
          reason: "sale",
          relatedOrder: order.id,
          sourceTerminal: order.terminal,
          clientTimestamp: null,
        },
        synced,
      ),
    );
  });
  return orderDoc(state, order.id);
}

function movementRow(movement, serverTimestamp) {
  return fullRow("stock_movements", {
    tenant_id: movement.tenant,
    store_id: movement.store,
    product_id: movement.product,
    variant: movement.variant ?? null,
    quantity_delta: movement.quantityDelta,
    reason: movement.reason,
    related_order_id: movement.relatedOrder ?? null,
    client_timestamp: movement.clientTimestamp ?? null,
    server_timestamp: serverTimestamp,
    source_terminal: movement.sourceTerminal ?? null,
    flagged_for_review: 0,
    updated_at: serverTimestamp,
    created_at: serverTimestamp,
  });
}

// Stores one stock movement under the given id; `at` is a Date.
export function recordStockMovement(state, id, movement, at = new Date()) {
  state.putRow("stock_movements", id, movementRow(movement, at.toISOString()));
  return movementDoc(state, id);
}

export function orderDoc(state, id) {
  const row = state.getRow("orders", id);
  return {
    id,
    tenant: row.tenant_id,
    store: row.store_id,
    terminal: row.terminal,
    terminalName: row.terminal_name,
    cashier: row.cashier_id,
    customer: row.customer_id,
    taxTotal: row.tax_total,
    discountTotal: row.discount_total,
    total: row.total,
    tenderType: row.tender_type,
    paymentStatus: row.payment_status,
    settledAt: row.settled_at,
    status: row.status,
    createdOffline: row.created_offline === 1,
    createdAt: row.created_at,
    syncedAt: row.synced_at,
    lineItems: lineItemsOf(state, id).map((line) => ({
      id: line.id,
      product: line.product_id,
      variant: line.variant,
      quantity: line.quantity,
      unitPrice: line.unit_price,
      discount: line.discount,
    })),
  };
}

function movementDoc(state, id) {
  const row = state.getRow("stock_movements", id);
  return {
    id,
    tenant: row.tenant_id,
    store: row.store_id,
    product: row.product_id,
    variant: row.variant,
    quantityDelta: row.quantity_delta,
    reason: row.reason,
    relatedOrder: row.related_order_id,
    sourceTerminal: row.source_terminal,
    clientTimestamp: row.client_timestamp,
    serverTimestamp: row.server_timestamp,
  };
}

// The tenant and store of an upload must be the signed-in user's own.
const permitted = (state, user, body) => body.tenant === user.tenant_id && storePermitted(state, user, body.store);

function uploadOrder(ctx, state, { body, user }) {
  const problem = orderProblem(body);
  if (problem) return ctx.send(400, errorsOf(problem));
  if (!permitted(state, user, body)) return ctx.send(403, errorsOf("Store not permitted for this user"));
  if (state.getRow("orders", body.id)) return ctx.send(200, { doc: orderDoc(state, body.id), duplicate: true });
  ctx.send(201, { doc: recordOrder(state, body) });
}

function uploadStockMovement(ctx, state, { body, user }) {
  const problem = fieldError(body, MOVEMENT_FIELDS);
  if (problem) return ctx.send(400, errorsOf(problem));
  if (!permitted(state, user, body)) return ctx.send(403, errorsOf("Store not permitted for this user"));
  if (state.getRow("stock_movements", body.id))
    return ctx.send(200, { doc: movementDoc(state, body.id), duplicate: true });
  ctx.send(201, { doc: recordStockMovement(state, body.id, body) });
}

export const uploadRoutes = [
  { method: "POST", path: "/api/sync/orders", token: true, handle: uploadOrder },
  { method: "POST", path: "/api/sync/stock-movements", token: true, handle: uploadStockMovement },
];
