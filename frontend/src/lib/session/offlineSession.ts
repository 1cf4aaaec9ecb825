// The saved sign-in: what lets this till resume its last sign-in with a PIN and no network. There is
// at most one; an online sign-in replaces it. The token is kept as it is: the page's storage lives in
// the application data folder, which the shell keeps readable by the signed-in user alone.
import { isId, isObject, isTextOrNone, readStoredRecord } from "../storedRecord";
import type { Id, UserRecord } from "../types";

export const OFFLINE_SESSION_KEY = "zentic-desk-offline-session";
export const OFFLINE_SESSION_LIFETIME_MS = 24 * 60 * 60 * 1000;

export interface OfflineSession {
  payloadToken: string;
  user: UserRecord;
  storeId: Id | null;
  savedAt: number;
}

// The members of the user record that the page reads; the others are kept as they came.
const isStoreOrTenant = (value: unknown) =>
  value === undefined || value === null || isId(value) || (isObject(value) && isId(value.id));
export const isUserRecord = (value: unknown): value is UserRecord =>
  isObject(value) &&
  isId(value.id) &&
  [value.name, value.email, value.phone, value.role].every(isTextOrNone) &&
  isStoreOrTenant(value.store) &&
  isStoreOrTenant(value.tenant);

// The store id goes to the native connect, which takes a whole number or null.
const isOfflineSession = (value: unknown): value is OfflineSession =>
  isObject(value) &&
  typeof value.payloadToken === "string" &&
  isUserRecord(value.user) &&
  (value.storeId === null || Number.isInteger(value.storeId)) &&
  typeof value.savedAt === "number" &&
  Number.isFinite(value.savedAt);

const write = (session: OfflineSession) =>
  localStorage.setItem(
    OFFLINE_SESSION_KEY,
    // Members written in this order, whatever the caller's object holds.
    JSON.stringify({
      payloadToken: session.payloadToken,
      user: session.user,
      storeId: session.storeId,
      savedAt: session.savedAt,
    }),
  );

export function saveOfflineSession(payloadToken: string, user: UserRecord, storeId: Id | null | undefined): void {
  write({ payloadToken, user, storeId: storeId ?? null, savedAt: Date.now() });
}

// No age rule here: a store switch keeps the record's time. A record without the members above is
// removed; text that is not JSON stays (readStoredRecord).
export const readOfflineSession = (): OfflineSession | null =>
  readStoredRecord(OFFLINE_SESSION_KEY, "saved sign-in", isOfflineSession);

export function setOfflineSessionStore(storeId: Id | null): void {
  const session = readOfflineSession();
  if (session) write({ ...session, storeId });
}

// Exactly 24 hours old is still offered.
export function loadOfflineSession(): OfflineSession | null {
  const session = readOfflineSession();
  if (!session) return null;
  if (Date.now() - session.savedAt > OFFLINE_SESSION_LIFETIME_MS) {
    clearOfflineSession();
    return null;
  }
  return session;
}

export const clearOfflineSession = () => localStorage.removeItem(OFFLINE_SESSION_KEY);
