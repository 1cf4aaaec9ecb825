// The frame's reads and polls, each as a hook that starts with the screen and stops with it; an
// answer that arrives after the screen has gone changes nothing. Failures are logged, not shown.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ReadDatabase, SyncStatusDatabase, WatchedDatabase } from "../../lib/db";
import { pageLog } from "../../lib/log";
import { useLatestAnswer } from "../../lib/useLatestQuery";
import { failureMessage } from "../../lib/failureMessage";
import type { Id, StoreOption, TenantRow } from "../../lib/types";
import { countPending, NO_STATS, readStores, readTenant, readTodayStats, type TodayStats } from "./tillData";

export const PENDING_POLL_MS = 2000;
export const STATS_POLL_MS = 5000;

const known = (id: Id | null | undefined): id is Id => id !== null && id !== undefined;

// The tenant's row and stores, read when the screen opens, when the tenant changes, and again whenever
// synchronisation changes either table: the screen opens once synchronisation is connected, which
// can be before its first data has been applied, and a till that kept what it read then would show
// no tenant and no stores for the whole session. Of reads that overlap, the last one started wins.
export function useTenantData(db: WatchedDatabase, tenantId: Id | null) {
  const [tenant, setTenant] = useState<TenantRow | null>(null);
  const [stores, setStores] = useState<StoreOption[]>([]);
  const start = useLatestAnswer([db, tenantId]);
  useEffect(() => {
    if (!known(tenantId)) return;
    const read = () => {
      const isLatest = start();
      readTenant(db, tenantId).then(
        (row) => isLatest() && setTenant(row),
        (error: unknown) => pageLog.warn("Reading the tenant failed", error),
      );
      readStores(db, tenantId).then(
        (list) => isLatest() && setStores(list),
        (error: unknown) => pageLog.warn("Reading the stores failed", error),
      );
    };
    read();
    return db.onTablesChanged(["tenants", "stores"], read);
  }, [db, tenantId, start]);
  return { tenant, stores };
}

// The webview's network-online state. It says nothing of synchronisation or of the back end.
export function useOnline(): boolean {
  const [online, setOnline] = useState(() => navigator.onLine);
  useEffect(() => {
    const follow = () => setOnline(navigator.onLine);
    follow();
    window.addEventListener("online", follow);
    window.addEventListener("offline", follow);
    return () => {
      window.removeEventListener("online", follow);
      window.removeEventListener("offline", follow);
    };
  }, []);
  return online;
}

// Whether synchronisation is connected, from the database's status. The screen does not show it; the
// shift panel asks again on its turning connected.
export function useSyncConnected(db: SyncStatusDatabase): boolean {
  const [connected, setConnected] = useState(() => db.connected);
  useEffect(() => {
    setConnected(db.connected);
    return db.registerListener({ statusChanged: (status) => setConnected(status.connected) });
  }, [db]);
  return connected;
}

// The length of the upload queue, every 2 s from 2 s after the screen opens; null before the first
// count and after a failed one.
export function usePendingUploads(db: ReadDatabase): number | null {
  const [pending, setPending] = useState<number | null>(null);
  const start = useLatestAnswer([db]);
  useEffect(() => {
    const timer = setInterval(() => {
      const isLatest = start();
      countPending(db).then(
        (count) => isLatest() && setPending(count),
        (error: unknown) => {
          pageLog.warn("Counting the upload queue failed", error);
          if (isLatest()) setPending(null);
        },
      );
    }, PENDING_POLL_MS);
    return () => clearInterval(timer);
  }, [db, start]);
  return pending;
}

// Today's figures for this store: read at once and every 5 s, the timer started afresh when the store
// or tenant changes. `refresh` reads them once more (after a sale). An answer for a store or tenant
// that is no longer the screen's is dropped; a failure leaves the figures as they were.
export function useTodayStats(db: ReadDatabase, tenantId: Id | null, storeId: Id | null) {
  const [stats, setStats] = useState<TodayStats>(NO_STATS);
  const scope = useRef({ db, tenantId, storeId });
  scope.current = { db, tenantId, storeId };
  const start = useLatestAnswer([db, tenantId, storeId]);

  const refresh = useCallback(async () => {
    const asked = scope.current;
    if (!known(asked.tenantId) || !known(asked.storeId)) return;
    const isLatest = start();
    try {
      const figures = await readTodayStats(asked.db, asked.tenantId, asked.storeId);
      if (isLatest()) setStats(figures);
    } catch (error) {
      pageLog.warn("Reading today's figures failed", error);
    }
  }, [start]);

  useEffect(() => {
    void refresh();
    const timer = setInterval(() => void refresh(), STATS_POLL_MS);
    return () => clearInterval(timer);
  }, [db, tenantId, storeId, refresh]);
  return { stats, refresh };
}

export interface AutomaticStoreChoice {
  stores: StoreOption[];
  activeStoreId: Id | null;
  canSelectStore: boolean;
  onSwitchStore: (storeId: Id) => Promise<void>;
  onFailure: (message: string) => void;
}

// A user who may pick a store, in a tenant of exactly one, gets that store without asking: once per
// opening of the screen, however the switch ends.
export function useAutomaticStoreChoice({
  stores,
  activeStoreId,
  canSelectStore,
  onSwitchStore,
  onFailure,
}: AutomaticStoreChoice) {
  const tried = useRef(false);
  const actions = useRef({ onSwitchStore, onFailure });
  actions.current = { onSwitchStore, onFailure };
  useEffect(() => {
    if (tried.current || !canSelectStore || known(activeStoreId) || stores.length !== 1) return;
    tried.current = true;
    const [only] = stores;
    actions.current.onSwitchStore(only.id).catch((error: unknown) => {
      actions.current.onFailure(`Couldn't connect to ${only.name}: ${failureMessage(error)}`);
    });
  }, [stores, activeStoreId, canSelectStore]);
}
