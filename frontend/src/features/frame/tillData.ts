// What the frame reads of the local database: the tenant's row and stores, the length of the upload
// queue and today's figures. Each reader fails as its query fails; the hooks decide what a failure
// leaves on screen.
import { cell, rowReader, type ReadDatabase } from "../../lib/db";
import type { Id, StoreOption, TenantRow } from "../../lib/types";

export interface TodayStats {
  salesTotal: number;
  unpaidCreditCount: number;
  unpaidCreditTotal: number;
}

export const NO_STATS: TodayStats = { salesTotal: 0, unpaidCreditCount: 0, unpaidCreditTotal: 0 };

export const TENANT_SQL = "SELECT name, receipt_header, receipt_footer FROM tenants WHERE id = ?";
export const STORES_SQL = "SELECT id, name FROM stores WHERE tenant_id = ? ORDER BY name";
export const PENDING_SQL = "SELECT COUNT(*) as c FROM ot_crud";
export const TODAY_SALES_SQL =
  "SELECT SUM(total) AS total FROM orders WHERE tenant_id = ? AND store_id = ? AND status = 'completed' AND synced_at >= ?";
export const UNPAID_CREDIT_SQL =
  "SELECT SUM(total) AS total, COUNT(*) AS cnt FROM orders WHERE tenant_id = ? AND store_id = ? AND status = 'completed' " +
  "AND tender_type = 'credit' AND payment_status = 'pending'";

const readTenantRow = rowReader<TenantRow>({
  name: cell.textOrNull,
  receipt_header: cell.textOrNull,
  receipt_footer: cell.textOrNull,
});

// Row ids are texts; the tenant's id is passed as one.
export async function readTenant(db: ReadDatabase, tenantId: Id): Promise<TenantRow | null> {
  const [row] = await db.getAll(TENANT_SQL, [String(tenantId)]);
  return row ? readTenantRow.one(row) : null;
}

export async function readStores(db: ReadDatabase, tenantId: Id): Promise<StoreOption[]> {
  const rows = await db.getAll(STORES_SQL, [tenantId]);
  return rows.map((row) => ({ id: Number(row.id), name: String(row.name) }));
}

export async function countPending(db: ReadDatabase): Promise<number> {
  const rows = await db.getAll(PENDING_SQL);
  return Number(rows[0]?.c ?? 0);
}

// Today's local midnight as the ISO-8601 UTC text that orders' `synced_at` holds, so the two compare
// as texts: in Nairobi (UTC+3) midnight of the 16th is "2026-12-15T21:00:00.000Z".
export function localMidnightIso(now: Date = new Date()): string {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate()).toISOString();
}

const amount = (value: unknown) => (typeof value === "number" ? value : 0);

// "Today" counts every completed order of this store synced since local midnight, any tender;
// "Unpaid credit" every completed credit order still pending, of any day.
export async function readTodayStats(
  db: ReadDatabase,
  tenantId: Id,
  storeId: Id,
  now: Date = new Date(),
): Promise<TodayStats> {
  const [sales] = await db.getAll(TODAY_SALES_SQL, [tenantId, storeId, localMidnightIso(now)]);
  const [credit] = await db.getAll(UNPAID_CREDIT_SQL, [tenantId, storeId]);
  return {
    salesTotal: amount(sales?.total),
    unpaidCreditCount: amount(credit?.cnt),
    unpaidCreditTotal: amount(credit?.total),
  };
}
