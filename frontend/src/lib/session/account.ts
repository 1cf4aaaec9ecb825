// The steps of signing in, resuming, switching store and logging out, each as one service. They keep
// no state: the root screen holds it and hears of each step through the callbacks.
import { loginWithPassword, loginWithPin, type SignIn } from "../backend";
import type { ReadDatabase } from "../db";
import type { Id, UserRecord } from "../types";
import { clearOfflineSession, saveOfflineSession, setOfflineSessionStore, type OfflineSession } from "./offlineSession";
import { verifyUserById } from "./pinCheck";
import { connectSync, disconnectSync, type SyncDatabase } from "./sync";

export const NO_USER_IN_REPLY = "Sign-in reply did not include the user";

// The page's database object, as the steps use it: synchronisation starts and stops for it, and the
// PIN of a resume is checked against its users.
export type SessionDatabase = SyncDatabase & ReadDatabase;

export type Credentials =
  { mode: "pin"; phone: string; pin: string } | { mode: "password"; email: string; password: string };

// The store a user is tied to: the record's store object's id, or the bare id; none for a user who
// may pick a store.
export function fixedStoreId(user: UserRecord | null | undefined): Id | null {
  const store = user?.store;
  if (store === null || store === undefined) return null;
  return typeof store === "object" ? store.id : store;
}

// Online sign-in. `replied` hears of the token and user as soon as they arrive (they stay held even
// when a later step fails); the saved sign-in is written only once synchronisation has started.
export async function signInOnline(
  database: SessionDatabase,
  credentials: Credentials,
  replied: (reply: SignIn, storeId: Id | null) => void,
): Promise<void> {
  const reply =
    credentials.mode === "pin"
      ? await loginWithPin(credentials.phone, credentials.pin)
      : await loginWithPassword(credentials.email, credentials.password);
  if (reply.user === null || typeof reply.user !== "object") {
    replied(reply, null);
    throw new Error(NO_USER_IN_REPLY);
  }
  const storeId = fixedStoreId(reply.user);
  replied(reply, storeId);
  await connectSync(database, reply.payloadToken, storeId);
  saveOfflineSession(reply.payloadToken, reply.user, storeId);
}

// Offline resume: the PIN is checked against the local users table, and synchronisation starts
// without the token check, so a till without a network sells on. False for a wrong PIN or no such
// user; `accepted` hears of a right one before synchronisation starts. The saved record is not
// written: its time stays that of the online sign-in.
export async function resumeOffline(
  database: SessionDatabase,
  session: OfflineSession,
  pin: string,
  accepted: () => void,
): Promise<boolean> {
  const check = await verifyUserById(database, session.user.id, pin);
  if (!check || !check.valid) return false;
  accepted();
  await connectSync(database, session.payloadToken, session.storeId, { skipPreflight: true });
  return true;
}

// Stops synchronisation and connects again for the new store, with its token check. When a step
// after the stop fails, the former store is connected again without the check, so that its queued
// sales keep uploading; the failure still reaches the caller.
export async function switchStore(
  database: SessionDatabase,
  payloadToken: string,
  previousStoreId: Id | null,
  storeId: Id,
): Promise<void> {
  await disconnectSync(database);
  try {
    await connectSync(database, payloadToken, storeId);
    setOfflineSessionStore(storeId);
  } catch (failure) {
    await connectSync(database, payloadToken, previousStoreId, { skipPreflight: true }).catch(() => {});
    throw failure;
  }
}

// Nothing is forgotten unless synchronisation stopped: a failed stop rejects with the saved sign-in
// still there.
export async function logout(database: SessionDatabase): Promise<void> {
  await disconnectSync(database);
  clearOfflineSession();
}
