// The page's requests to the store back end and the update bucket, one function each. None retries,
// sets a time-out, caches or refreshes the token; a request that cannot be sent or answered rejects
// with the HTTP client's error (the plugin's as it is, see native/http.ts).
import { API_BASE_URL, UPDATE_BUCKET_URL } from "./config";
import { httpFetch } from "./native";
import type { Id, ShiftRecord, UserRecord } from "./types";

export interface SignIn {
  payloadToken: string;
  // Absent when the reply has none, or none the page can read.
  user: UserRecord | undefined;
}

export type OrderActionResult = { ok: true } | { ok: false; error: string };

export interface NewShift {
  tenantId: Id | null | undefined;
  storeId: Id | null | undefined;
  terminal: string;
  cashierId: Id;
  openingFloat: number;
}

export interface Customer {
  id: Id;
  name: string;
  phone: string | null;
  [key: string]: unknown;
}

export type CreateCustomerResult = { ok: true; customer: Customer } | { ok: false; error: string };

type Body = Record<string, unknown>;

// Ids come from synchronised rows and from replies: a "/", "?" or ".." in one must not send an
// authenticated request to another path. Numbers and UUIDs encode to themselves. A whole id of "."
// or ".." stays a dot segment however it is escaped, and the URL parser would drop it: refused.
function segment(id: Id): string {
  const encoded = encodeURIComponent(String(id));
  if (encoded === "." || encoded === "..") throw new Error(`Not a usable id: ${encoded}`);
  return encoded;
}

async function send(
  path: string,
  { method = "GET", token, body }: { method?: string; token?: string; body?: Body } = {},
  base = API_BASE_URL,
) {
  const headers: Record<string, string> = {};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  if (token !== undefined) headers.Authorization = `JWT ${token}`;
  return httpFetch(base + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
}

// A body that is not JSON (or not an object) reads as an empty object.
async function lenientJson(response: Response): Promise<Body> {
  try {
    const value: unknown = JSON.parse(await response.text());
    return typeof value === "object" && value !== null ? (value as Body) : {};
  } catch {
    return {};
  }
}

const ok = (response: Response) => response.status >= 200 && response.status <= 299;

// A reply whose body is of no use is dropped: the native side holds a body until it is read to its
// end or cancelled, for as long as the page lives.
const discard = async (response: Response) => {
  await response.body?.cancel();
};

// The first value that is a text; an empty text counts. A message that is no text (a number, an
// object) is read as absent, as an unreadable reply's would be, rather than shown as "[object Object]".
const firstText = (...values: [...unknown[], string]): string =>
  values.find((v): v is string => typeof v === "string") as string;

const firstErrorMessage = (body: Body): unknown => {
  const errors = body.errors;
  return Array.isArray(errors) && typeof errors[0] === "object" && errors[0] !== null
    ? (errors[0] as Body).message
    : undefined;
};

// What the page reads of the back end's records is checked before any of it is passed on: a reply
// that does not carry a member as the page uses it is an unreadable reply, and its request fails as
// for one. Members the page does not read are carried along unchecked.
const isRecord = (value: unknown): value is Body =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const isId = (value: unknown): value is Id =>
  (typeof value === "number" && Number.isFinite(value)) || (typeof value === "string" && value !== "");
const isTextOrNone = (value: unknown) => value === undefined || value === null || typeof value === "string";
// A store or tenant: a record with its id, the id itself, or none.
const isRefOrNone = (value: unknown) =>
  value === undefined || value === null || isId(value) || (isRecord(value) && isId(value.id));

export const isUserRecord = (value: unknown): value is UserRecord =>
  isRecord(value) &&
  isId(value.id) &&
  [value.name, value.email, value.phone, value.role].every(isTextOrNone) &&
  isRefOrNone(value.store) &&
  isRefOrNone(value.tenant);

const isShiftRecord = (value: unknown): value is ShiftRecord =>
  isRecord(value) && isId(value.id) && typeof value.openingFloat === "number";

const isCustomer = (value: unknown): value is Customer =>
  isRecord(value) && isId(value.id) && typeof value.name === "string" && isTextOrNone(value.phone);

// A user the page cannot read is no user: the sign-in then refuses the reply as one without it.
async function signIn(
  path: string,
  body: Body,
  failure: (b: Body, status: number) => string,
  noToken: string,
): Promise<SignIn> {
  const response = await send(path, { method: "POST", body });
  const reply = await lenientJson(response);
  if (!ok(response)) throw new Error(failure(reply, response.status));
  if (typeof reply.token !== "string" || reply.token === "") throw new Error(noToken);
  return { payloadToken: reply.token, user: isUserRecord(reply.user) ? reply.user : undefined };
}

export const loginWithPassword = (email: string, password: string) =>
  signIn(
    "/api/users/login",
    { email, password },
    (b, status) => firstText(firstErrorMessage(b), b.error, `Login failed (HTTP ${status})`),
    "Payload login response did not include a token",
  );

// The phone number goes as typed: the back end matches it as stored.
export const loginWithPin = (phone: string, pin: string) =>
  signIn(
    "/api/auth/pin-login",
    { phone, pin },
    (b, status) => firstText(b.error, `PIN login failed (HTTP ${status})`),
    "PIN login response did not include a token",
  );

export async function fetchSyncToken(token: string, storeId?: Id | null): Promise<string> {
  const query = storeId === null || storeId === undefined ? "" : `?storeId=${segment(storeId)}`;
  const response = await send(`/api/ostrel/token${query}`, { token });
  const reply = await lenientJson(response);
  if (!ok(response)) throw new Error(firstText(reply.error, `Ostrel token fetch failed (HTTP ${response.status})`));
  if (typeof reply.token !== "string" || reply.token === "")
    throw new Error("Ostrel token response did not include a token");
  return reply.token;
}

async function orderAction(path: string, token: string, body: Body): Promise<OrderActionResult> {
  const response = await send(path, { method: "POST", token, body });
  if (ok(response)) {
    await discard(response);
    return { ok: true };
  }
  const reply = await lenientJson(response);
  return { ok: false, error: firstText(reply.error, `Request failed (HTTP ${response.status})`) };
}

export const authorizeOrderStatus = async (token: string, orderId: Id, status: string, managerId: Id, pin: string) =>
  orderAction(`/api/orders/${segment(orderId)}/authorize-status`, token, { status, managerId, pin });

export const settleOrder = async (token: string, orderId: Id, managerId: Id, pin: string) =>
  orderAction(`/api/orders/${segment(orderId)}/settle`, token, { managerId, pin });

// What the shift lookup found: the open shift or none, or why the back end's answer says nothing of
// it (a failure status, a body that is not JSON). A request that could not be sent or answered
// rejects with the plugin's error, as every request here does.
export type ShiftLookup = { ok: true; shift: ShiftRecord | null } | { ok: false; error: string };

export async function lookupOpenShift(token: string, terminalId: string, cashierId: Id): Promise<ShiftLookup> {
  const query = new URLSearchParams([
    ["where[terminal][equals]", terminalId],
    ["where[cashier][equals]", String(cashierId)],
    ["where[status][equals]", "open"],
    ["limit", "1"],
  ]);
  const response = await send(`/api/shifts?${query}`, { token });
  const failed = `Shift lookup failed (HTTP ${response.status})`;
  const body = await response.text();
  let reply: unknown;
  try {
    reply = JSON.parse(body);
  } catch (error) {
    if (!ok(response)) return { ok: false, error: failed };
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
  const fields = typeof reply === "object" && reply !== null ? (reply as Body) : {};
  if (!ok(response)) return { ok: false, error: firstText(firstErrorMessage(fields), fields.error, failed) };
  const docs = fields.docs;
  if (docs === undefined || docs === null || (Array.isArray(docs) && docs.length === 0))
    return { ok: true, shift: null };
  if (Array.isArray(docs) && isShiftRecord(docs[0])) return { ok: true, shift: docs[0] };
  return { ok: false, error: failed };
}

// The lookup as the rest of the page knew it: a failure status or a body that is not JSON reads as
// no open shift. The shift panel uses the lookup itself, which tells those apart.
export async function findOpenShift(token: string, terminalId: string, cashierId: Id): Promise<ShiftRecord | null> {
  const found = await lookupOpenShift(token, terminalId, cashierId);
  return found.ok ? found.shift : null;
}

// Read with no fallback: a body that is not JSON fails with the JSON reader's error. A document that
// is there but cannot be read fails with the request's own text; an absent one yields nothing.
async function shiftReply<T>(
  response: Response,
  fallback: string,
  readable: (doc: unknown) => doc is T,
): Promise<T | undefined> {
  const reply = (await response.json()) as Body | null;
  if (!ok(response)) throw new Error(firstText(firstErrorMessage(reply ?? {}), fallback));
  const doc = reply?.doc ?? undefined;
  if (doc === undefined) return undefined;
  if (!readable(doc)) throw new Error(fallback);
  return doc;
}

// What the page reads of a closed shift is the back end's figures, shown where they are numbers; the
// shift is closed at the back end whatever else its document holds.
export type ClosedShift = Body;

export async function openShift(token: string, shift: NewShift): Promise<ShiftRecord | undefined> {
  const body = {
    tenant: shift.tenantId,
    store: shift.storeId,
    terminal: shift.terminal,
    cashier: shift.cashierId,
    openingFloat: shift.openingFloat,
  };
  return shiftReply(await send("/api/shifts", { method: "POST", token, body }), "Failed to open shift", isShiftRecord);
}

export async function closeShift(token: string, shiftId: Id, cashCounted: number): Promise<ClosedShift | undefined> {
  const body = { status: "closed", closingCashCounted: cashCounted };
  return shiftReply(
    await send(`/api/shifts/${segment(shiftId)}`, { method: "PATCH", token, body }),
    "Failed to close shift",
    isRecord,
  );
}

export async function createCustomer(token: string, name: string, phone: string): Promise<CreateCustomerResult> {
  const failed = "Failed to add customer - are you online?";
  const response = await send("/api/customers", { method: "POST", token, body: { name, phone } });
  const reply = await lenientJson(response);
  if (!ok(response)) return { ok: false, error: firstText(firstErrorMessage(reply), failed) };
  const customer = reply.doc ?? reply;
  return isCustomer(customer) ? { ok: true, customer } : { ok: false, error: failed };
}

// The published version, unchecked; nothing for a failure status or a body that is not JSON.
export async function fetchPublishedVersion(): Promise<unknown> {
  const response = await httpFetch(`${UPDATE_BUCKET_URL}/latest/version.json`, { method: "GET" });
  if (!ok(response)) {
    await discard(response);
    return undefined;
  }
  try {
    return (JSON.parse(await response.text()) as Body | null)?.version;
  } catch {
    return undefined;
  }
}
