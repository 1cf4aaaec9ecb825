// The saved sign-in: what lets this till resume its last sign-in with a PIN and no network. There is
// at most one; an online sign-in replaces it. The token is kept as it is: the page's storage lives in
// the application data folder, which the shell keeps readable by the signed-in user alone.
import type { Id, UserRecord } from "../types";

export const OFFLINE_SESSION_KEY = "zentic-desk-offline-session";
export const OFFLINE_SESSION_LIFETIME_MS = 24 * 60 * 60 * 1000;

export interface OfflineSession {
  payloadToken: string;
  user: UserRecord;
  storeId: Id | null;
  savedAt: number;
}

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

// No age rule here: a store switch keeps the record's time.
export function readOfflineSession(): OfflineSession | null {
  const text = localStorage.getItem(OFFLINE_SESSION_KEY);
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    return typeof value === "object" && value !== null ? (value as OfflineSession) : null;
  } catch {
    return null;
  }
}

export function setOfflineSessionStore(storeId: Id | null): void {
  const session = readOfflineSession();
  if (session) write({ ...session, storeId });
}

// Exactly 24 hours old is still offered. Text that is not JSON is left where it is: it may be a
// record this page cannot read, not one it should throw away.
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
