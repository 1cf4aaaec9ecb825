// Customers added at the till. The row goes into the tenant's catalogue bucket, so every till of the
// tenant receives it through the sync stream; the answer only confirms it.
import { fullRow } from "../schema.mjs";
import { errorsOf, fieldError, nowIso } from "./fields.mjs";

// The row of a new customer; the seeds add theirs through it too.
export function customerRow(tenantId, name, phone, at = nowIso(), loyaltyPoints = 0) {
  return fullRow("customers", {
    tenant_id: tenantId,
    name,
    phone,
    loyalty_points: loyaltyPoints,
    updated_at: at,
    created_at: at,
  });
}

// Phones are compared exactly as sent, within the tenant: two tenants may share a customer.
function addCustomer(ctx, state, { body, user }) {
  const problem = fieldError(body, { name: "text", phone: "text" });
  if (problem) return ctx.send(400, errorsOf(problem));
  for (const row of state.table("customers").values()) {
    if (row.tenant_id === user.tenant_id && row.phone === body.phone)
      return ctx.send(400, errorsOf("Phone already exists"));
  }
  const id = state.nextId("customers");
  state.putRow("customers", id, customerRow(user.tenant_id, body.name, body.phone));
  ctx.send(201, { doc: { id, name: body.name, phone: body.phone, tenant: user.tenant_id } });
}

export const customerRoutes = [{ method: "POST", path: "/api/customers", token: true, handle: addCustomer }];
