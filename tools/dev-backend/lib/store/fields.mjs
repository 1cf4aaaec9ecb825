// Checking the JSON bodies of the store back end, and the small pieces its answers share.
//
// A body spec maps every key a body may carry to a kind; a kind ending in "?" also takes null or an
// absent key. Keys outside the spec are refused: the till's connector sends fixed bodies, and a key
// we do not know is a sign that the two sides have drifted apart, which a development double should
// show at once instead of ignoring.
//
//   const problem = fieldError(body, { name: "text", phone: "text", customer: "int?" });
//   if (problem) return ctx.send(400, errorsOf(problem));

const KINDS = {
  int: [(v) => Number.isSafeInteger(v), "a whole number"],
  number: [(v) => typeof v === "number" && Number.isFinite(v), "a number"],
  amount: [(v) => typeof v === "number" && Number.isFinite(v) && v >= 0, "a number of at least 0"],
  positive: [(v) => typeof v === "number" && Number.isFinite(v) && v > 0, "a number above 0"],
  text: [(v) => typeof v === "string" && v.trim().length > 0, "a non-empty text"],
  string: [(v) => typeof v === "string", "a text"],
  bool: [(v) => typeof v === "boolean", "true or false"],
  // A user id as the page holds it: a number, or its text.
  userId: [
    (v) => Number.isSafeInteger(v) || (typeof v === "string" && /^\d+$/.test(v)),
    "a user id (a whole number or its text)",
  ],
  cashier: [
    (v) => Number.isSafeInteger(v) || (typeof v === "string" && v.trim().length > 0),
    "a whole number or a non-empty text",
  ],
  array: [(v) => Array.isArray(v), "a list"],
  object: [(v) => isObject(v), "an object"],
  uuid: [
    (v) => typeof v === "string" && /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i.test(v),
    "a UUID text",
  ],
};

export const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// The first thing wrong with `body` against `spec`, as a message, or null when it fits.
export function fieldError(body, spec, where = "") {
  if (!isObject(body)) return where ? `${where} must be an object` : "the body must be a JSON object";
  for (const key of Object.keys(body)) {
    if (!Object.hasOwn(spec, key)) return `unknown field ${where}${key}`;
  }
  for (const [key, kind] of Object.entries(spec)) {
    const nullable = kind.endsWith("?");
    const name = nullable ? kind.slice(0, -1) : kind;
    const value = body[key];
    if (nullable && (value === null || value === undefined)) continue;
    if (value === undefined) return `${where}${key} is required`;
    const [accepts, described] = KINDS[name];
    if (!accepts(value)) return `${where}${key} must be ${described}${nullable ? " or null" : ""}`;
  }
  return null;
}

// The two error shapes of the back end: `errors` on the collection routes (users, shifts, customers,
// uploads), `error` on the single-purpose ones (PIN sign-in, sync tokens, voids and settlements).
export const errorsOf = (message) => ({ errors: [{ message }] });
export const errorOf = (message) => ({ error: message });

export const nowIso = () => new Date().toISOString();

// Money is added in whole cents, so that 0.1 + 0.2 stays 0.30 and a variance reads as it should.
export const cents = (amount) => Math.round(amount * 100);
export const fromCents = (n) => n / 100;

// The store a user may use: a store of the user's tenant and, for a user with a fixed branch, that one.
export function storePermitted(state, user, storeId) {
  const store = state.getRow("stores", storeId);
  if (!store || store.tenant_id !== user.tenant_id) return false;
  return user.store_id == null || user.store_id === storeId;
}
