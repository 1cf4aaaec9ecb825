// Accounts a test adds to the state, with credentials of its own choosing: a users row like a
// seeded one (synchronised to the tenant's tills, its PIN as a hash) and the password's hash beside
// it. The credentials go nowhere else: the answer carries the new id only.
import { hashPin } from "../pin-hash.mjs";
import { fullRow } from "../schema.mjs";
import { onlyKeys, refuse, string } from "./input.mjs";

const ROLES = ["cashier", "manager", "owner"];
const FIELDS = ["tenant", "store", "role", "name", "phone", "pin", "email", "password"];

// {tenant, store?, role, name, phone?, pin?, email, password}: a PIN needs a phone, and neither the
// phone nor the e-mail (without regard to case) may be another user's.
export function createAccount(backend, body) {
  onlyKeys(body, FIELDS, "an account");
  const state = backend.state;
  if (!Number.isInteger(body.tenant) || !state.getRow("tenants", body.tenant))
    refuse("tenant must be the id of a tenant");
  const store = body.store ?? null;
  if (store !== null) {
    const row = Number.isInteger(store) ? state.getRow("stores", store) : null;
    if (!row || row.tenant_id !== body.tenant) refuse("store must be null or the id of a branch of the tenant");
  }
  if (!ROLES.includes(body.role)) refuse(`role must be one of ${ROLES.join(", ")}`);
  const name = string(body, "name");
  const email = string(body, "email");
  const password = string(body, "password");
  const phone = string(body, "phone", { optional: true }) ?? null;
  const pin = string(body, "pin", { optional: true }) ?? null;
  if (pin !== null && phone === null) refuse("a PIN needs a phone");
  for (const [, row] of state.table("users")) {
    if (phone !== null && row.phone === phone) refuse("phone is another user's", 409);
    if (typeof row.email === "string" && row.email.toLowerCase() === email.toLowerCase())
      refuse("email is another user's", 409);
  }
  const id = state.nextId("users");
  const at = new Date().toISOString();
  state.accounts[id] = { passwordHash: hashPin(password) };
  state.putRow(
    "users",
    id,
    fullRow("users", {
      tenant_id: body.tenant,
      store_id: store,
      role: body.role,
      pin_hash: pin === null ? null : hashPin(pin),
      email,
      phone,
      name,
      status: "active",
      updated_at: at,
      created_at: at,
    }),
  );
  return { id: Number(id) };
}
