// Starting and stopping native synchronisation for the page's database. Synchronisation runs on the
// native side; the page only hands it the token and the store and then watches the sync status.
import { fetchSyncToken } from "../backend";
import { API_BASE_URL, SYNC_SERVICE_URL } from "../config";
import type { BridgeDatabase } from "../db";
import { ostrelConnect, ostrelDisconnect } from "../native";
import type { Id } from "../types";

// What starting and stopping need of the page's database object: its opening, and its handle.
export type SyncDatabase = Pick<BridgeDatabase, "init" | "nativeHandle">;

export interface ConnectOptions {
  // Leaves out the token check, so that a till without a network can start its sync client.
  skipPreflight?: boolean;
}

// Resolves once synchronisation has started, not once it is connected. The token check comes first
// so that a token the back end refuses never reaches the native side.
export async function connectSync(
  database: SyncDatabase,
  payloadToken: string,
  storeId: Id | null | undefined,
  options: ConnectOptions = {},
): Promise<void> {
  await database.init();
  if (!options.skipPreflight) await fetchSyncToken(payloadToken, storeId);
  await ostrelConnect({
    nativeHandle: database.nativeHandle,
    apiBaseUrl: API_BASE_URL,
    ostrelUrl: SYNC_SERVICE_URL,
    payloadToken,
    storeId: (storeId ?? null) as number | null,
  });
}

export async function disconnectSync(database: SyncDatabase): Promise<void> {
  await database.init();
  await ostrelDisconnect(database.nativeHandle);
}
