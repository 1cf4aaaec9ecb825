// Signing in (e-mail and password, or phone and PIN) and the sync token for a branch.
//
// Passwords live in state.accounts[userId].passwordHash, hashed like PINs; an account may also carry
// `storeAsId: true`, for the one seeded user whose sign-in record names its branch by the bare id
// (the page must cope with both forms of `store`).
import { verifyPin } from "../pin-hash.mjs";
import { errorOf, errorsOf, fieldError, storePermitted } from "./fields.mjs";

const WRONG_PASSWORD = "The email or password provided is incorrect.";

// The user as a sign-in returns it.
export function userRecord(state, id) {
  const row = state.getRow("users", id);
  let store = null;
  if (row.store_id != null) {
    store = state.accounts[id]?.storeAsId
      ? row.store_id
      : { id: row.store_id, name: state.getRow("stores", row.store_id)?.name ?? null };
  }
  return {
    id: Number(id),
    name: row.name,
    email: row.email,
    phone: row.phone,
    role: row.role,
    status: row.status,
    store,
    tenant: { id: row.tenant_id, name: state.getRow("tenants", row.tenant_id)?.name ?? null },
  };
}

function apiToken(state, userId) {
  const token = state.tokens.issue({ kind: "api", sub: Number(userId) }, state.settings.apiTokenLifetime);
  return { token, exp: state.tokens.verify(token, "api").exp };
}

// E-mail addresses are compared without regard to case, as mail systems treat them; the password
// must match exactly.
function login(ctx, state, { body }) {
  const problem = fieldError(body, { email: "string", password: "string" });
  if (problem) return ctx.send(400, errorsOf(problem));
  const email = body.email.toLowerCase();
  for (const [id, row] of state.table("users")) {
    if (typeof row.email !== "string" || row.email.toLowerCase() !== email) continue;
    const hash = state.accounts[id]?.passwordHash;
    if (row.status !== "active" || !verifyPin(body.password, hash)) continue;
    const { token, exp } = apiToken(state, id);
    return ctx.send(200, { message: "Auth Passed", token, exp, user: userRecord(state, id) });
  }
  ctx.send(401, errorsOf(WRONG_PASSWORD));
}

// The phone is compared exactly as sent: the till formats it, and a second spelling passing here
// would hide a fault there.
function pinLogin(ctx, state, { body }) {
  const problem = fieldError(body, { phone: "string", pin: "string" });
  if (problem) return ctx.send(400, errorOf(problem));
  for (const [id, row] of state.table("users")) {
    if (row.phone !== body.phone || row.status !== "active" || row.pin_hash == null) continue;
    if (!verifyPin(body.pin, row.pin_hash)) continue;
    return ctx.send(200, { token: apiToken(state, id).token, user: userRecord(state, id) });
  }
  ctx.send(401, errorOf("Invalid phone or PIN"));
}

// A sync token for the signed-in user and one branch (or none). The sync service reads `tenant`
// and `store` from its claims.
function syncToken(ctx, state, { user, userId }) {
  const given = ctx.url.searchParams.getAll("storeId");
  let store = user.store_id ?? null;
  if (given.length > 0) {
    if (given.length > 1 || !/^\d{1,15}$/.test(given[0])) {
      return ctx.send(400, errorOf("storeId must be a whole number, given once"));
    }
    store = Number(given[0]);
    if (!storePermitted(state, user, store)) return ctx.send(403, errorOf("Store not permitted for this user"));
  }
  const refused = state.settings.refuseTokenForStore ?? null;
  if (refused !== null && store !== null && Number(refused) === store) {
    return ctx.send(403, errorOf("Sync access refused for this branch"));
  }
  const claims = { kind: "sync", sub: Number(userId), tenant: user.tenant_id, store };
  ctx.send(200, { token: state.tokens.issue(claims, state.settings.syncTokenLifetime) });
}

export const authRoutes = [
  { method: "POST", path: "/api/users/login", token: false, handle: login },
  { method: "POST", path: "/api/auth/pin-login", token: false, handle: pinLogin },
  { method: "GET", path: "/api/ostrel/token", token: true, handle: syncToken },
];
