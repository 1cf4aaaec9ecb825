// What a manager authorises on a finished sale with a PIN: voiding it, and settling a credit sale.
//
// Checks in this order, so each answer names the first thing wrong: the body (400), the order among
// the signed-in user's tenant's orders (404), the manager and PIN (403), the order's state (409).
// The manager is any active manager or owner of the tenant; a manager of one branch may authorise
// at another, as in the shop a manager walks over to whichever till calls.
import { verifyPin } from "../pin-hash.mjs";
import { errorOf, fieldError } from "./fields.mjs";
import { lineItemsOf, recordStockMovement } from "./uploads.mjs";

// Marks a completed sale voided and puts its stock back, one "void" movement per line.
export function voidOrder(state, orderId, at = new Date()) {
  const order = state.patchRow("orders", orderId, { status: "voided", updated_at: at.toISOString() });
  for (const line of lineItemsOf(state, orderId)) {
    recordStockMovement(
      state,
      `${orderId}:void:${line._order}`,
      {
        tenant: order.tenant_id,
        store: order.store_id,
        product: line.product_id,
        variant: line.variant,
        quantityDelta: line.quantity,
        reason: "void",
        relatedOrder: orderId,
        sourceTerminal: order.terminal,
        clientTimestamp: null,
      },
      at,
    );
  }
}

export function settleOrder(state, orderId, at = new Date()) {
  const when = at.toISOString();
  state.patchRow("orders", orderId, { payment_status: "paid", settled_at: when, updated_at: when });
}

function managerApproves(state, tenantId, managerId, pin) {
  const manager = state.getRow("users", managerId);
  return (
    manager !== null &&
    manager.status === "active" &&
    (manager.role === "manager" || manager.role === "owner") &&
    manager.tenant_id === tenantId &&
    verifyPin(pin, manager.pin_hash)
  );
}

// The common part of both routes: the order row when every check passes, otherwise null (answered).
function authorisedOrder(ctx, state, { body, user, params }, fields, check = () => null) {
  const problem = fieldError(body, { managerId: "userId", pin: "string", ...fields }) ?? check(body);
  if (problem) {
    ctx.send(400, errorOf(problem));
    return null;
  }
  const orderId = params.id;
  const order = state.getRow("orders", orderId);
  if (!order || order.tenant_id !== user.tenant_id) {
    ctx.send(404, errorOf("Order not found"));
    return null;
  }
  if (!managerApproves(state, user.tenant_id, body.managerId, body.pin)) {
    ctx.send(403, errorOf("Manager PIN rejected"));
    return null;
  }
  return order;
}

const onlyVoid = (body) => (body.status === "voided" ? null : 'only the status "voided" can be authorised');

function authorizeStatus(ctx, state, request) {
  const order = authorisedOrder(ctx, state, request, { status: "text" }, onlyVoid);
  if (!order) return;
  if (order.status !== "completed") return ctx.send(409, errorOf("Order is not completed"));
  voidOrder(state, request.params.id);
  ctx.send(204, null);
}

// A voided sale is owed nothing, even if it was on credit and never paid.
function settle(ctx, state, request) {
  const order = authorisedOrder(ctx, state, request, {});
  if (!order) return;
  if (order.tender_type !== "credit" || order.payment_status !== "pending" || order.status === "voided") {
    return ctx.send(409, errorOf("Order is not awaiting payment"));
  }
  settleOrder(state, request.params.id);
  ctx.send(204, null);
}

export const orderRoutes = [
  { method: "POST", path: /^\/api\/orders\/([^/]+)\/authorize-status$/, token: true, handle: authorizeStatus },
  { method: "POST", path: /^\/api\/orders\/([^/]+)\/settle$/, token: true, handle: settle },
];
