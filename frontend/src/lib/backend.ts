// The page's requests to the store back end and the update bucket, one function each. None retries,
// sets a time-out, caches or refreshes the token; a request that cannot be sent or answered rejects
// with the HTTP client's error (the plugin's as it is, see native/http.ts).
import { API_BASE_URL, UPDATE_BUCKET_URL } from "./config";
import { httpFetch } from "./native";
import type { Id, ShiftRecord, UserRecord } from "./types";

export interface SignIn {
  payloadToken: string;
  user: UserRecord;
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

// The first value that is neither absent nor null; an empty text counts.
const firstPresent = (...values: unknown[]): unknown => values.find((v) => v !== undefined && v !== null);

const firstErrorMessage = (body: Body): unknown => {
  const errors = body.errors;
  return Array.isArray(errors) && typeof errors[0] === "object" && errors[0] !== null
    ? (errors[0] as Body).message
    : undefined;
};

const text = (value: unknown) => String(value);

async function signIn(
  path: string,
  body: Body,
  failure: (b: Body, status: number) => unknown,
  noToken: string,
): Promise<SignIn> {
  const response = await send(path, { method: "POST", body });
  const reply = await lenientJson(response);
  if (!ok(response)) throw new Error(text(failure(reply, response.status)));
  if (typeof reply.token !== "string" || reply.token === "") throw new Error(noToken);
  return { payloadToken: reply.token, user: reply.user as UserRecord };
}

export const loginWithPassword = (email: string, password: string) =>
  signIn(
    "/api/users/login",
    { email, password },
    (b, status) => firstPresent(firstErrorMessage(b), b.error, `Login failed (HTTP ${status})`),
    "Payload login response did not include a token",
  );

// The phone number goes as typed: the back end matches it as stored.
export const loginWithPin = (phone: string, pin: string) =>
  signIn(
    "/api/auth/pin-login",
    { phone, pin },
    (b, status) => firstPresent(b.error, `PIN login failed (HTTP ${status})`),
    "PIN login response did not include a token",
  );

export async function fetchSyncToken(token: string, storeId?: Id | null): Promise<string> {
  const query = storeId === null || storeId === undefined ? "" : `?storeId=${segment(storeId)}`;
  const response = await send(`/api/ostrel/token${query}`, { token });
  const reply = await lenientJson(response);
  if (!ok(response))
    throw new Error(text(firstPresent(reply.error, `Ostrel token fetch failed (HTTP ${response.status})`)));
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
  return { ok: false, error: text(firstPresent(reply.error, `Request failed (HTTP ${response.status})`)) };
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
  const body = await response.text();
  let reply: unknown;
  try {
    reply = JSON.parse(body);
  } catch (error) {
    if (!ok(response)) return { ok: false, error: `Shift lookup failed (HTTP ${response.status})` };
    return { ok: false, error: error instanceof Error ? error.message : String(error) };
  }
  const fields = typeof reply === "object" && reply !== null ? (reply as Body) : {};
  if (!ok(response))
    return {
      ok: false,
      error: text(
        firstPresent(firstErrorMessage(fields), fields.error, `Shift lookup failed (HTTP ${response.status})`),
      ),
    };
  const docs = fields.docs;
  return { ok: true, shift: Array.isArray(docs) && docs.length > 0 ? (docs[0] as ShiftRecord) : null };
}

// The lookup as the rest of the page knew it: a failure status or a body that is not JSON reads as
// no open shift. The shift panel uses the lookup itself, which tells those apart.
export async function findOpenShift(token: string, terminalId: string, cashierId: Id): Promise<ShiftRecord | null> {
  const found = await lookupOpenShift(token, terminalId, cashierId);
  return found.ok ? found.shift : null;
}

// Read with no fallback: a body that is not JSON fails with the JSON reader's error.
async function shiftReply(response: Response, fallback: string): Promise<ShiftRecord | undefined> {
  const reply = (await response.json()) as Body;
  if (!ok(response)) throw new Error(text(firstPresent(firstErrorMessage(reply ?? {}), fallback)));
  return (reply?.doc ?? undefined) as ShiftRecord | undefined;
}

export async function openShift(token: string, shift: NewShift): Promise<ShiftRecord | undefined> {
  const body = {
    tenant: shift.tenantId,
    store: shift.storeId,
    terminal: shift.terminal,
    cashier: shift.cashierId,
    openingFloat: shift.openingFloat,
  };
  return shiftReply(await send("/api/shifts", { method: "POST", token, body }), "Failed to open shift");
}

export async function closeShift(token: string, shiftId: Id, cashCounted: number): Promise<ShiftRecord | undefined> {
  const body = { status: "closed", closingCashCounted: cashCounted };
  return shiftReply(
    await send(`/api/shifts/${segment(shiftId)}`, { method: "PATCH", token, body }),
    "Failed to close shift",
  );
}

export async function createCustomer(token: string, name: string, phone: string): Promise<CreateCustomerResult> {
  const response = await send("/api/customers", { method: "POST", token, body: { name, phone } });
  const reply = await lenientJson(response);
  if (!ok(response))
    return {
      ok: false,
      error: text(firstPresent(firstErrorMessage(reply), "Failed to add customer - are you online?")),
    };
  return { ok: true, customer: (firstPresent(reply.doc) ?? reply) as Customer };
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
