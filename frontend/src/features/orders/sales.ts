// The store's sales as the void and sale-finder panels read them from the local database, and the
// receipt of a sale printed again. Nothing here writes an order: voids and settlements are the back
// end's, and their outcome reaches these rows through synchronisation.
//
// A sale's `created_at` is the back end's and stays NULL until its copy comes back; `synced_at` is
// the till's own moment of the sale. Both lists order by the first of the two that is known, so that
// the till's newest sales (every one made offline among them) head the lists instead of falling
// behind every synchronised one.
import { cell, rowReader, type ReadDatabase } from "../../lib/db";
import { tenantReceiptTexts, UNPAID_NOTICE, type SaleReceipt } from "../../lib/printer";
import type { Id, TenantRow } from "../../lib/types";

export interface RecentSale {
  id: string;
  total: number;
  tender_type: string;
  status: string;
  created_at: string | null;
  synced_at: string | null;
}

export interface SaleSearchRow extends RecentSale {
  tax_total: number;
  discount_total: number;
  payment_status: string;
  settled_at: string | null;
  customer_name: string | null;
}

export const RECENT_SALES_SQL = [
  "SELECT id, total, tender_type, status, created_at, synced_at FROM orders",
  "WHERE store_id = ? AND status = 'completed' ORDER BY COALESCE(created_at, synced_at) DESC LIMIT 10",
].join("\n");

export const SALE_SEARCH_SQL = [
  "SELECT o.id, o.total, o.tax_total, o.discount_total, o.tender_type, o.payment_status, o.status,",
  "o.created_at, o.synced_at, o.settled_at, c.name AS customer_name",
  "FROM orders o",
  "LEFT JOIN customers c ON c.id = o.customer_id",
  "WHERE o.store_id = ? AND (? = '' OR o.id LIKE ? OR c.name LIKE ?)",
  "ORDER BY COALESCE(o.created_at, o.synced_at) DESC LIMIT 30",
].join("\n");

// A line whose product row is not on this till still prints, under its product's id: left out, the
// receipt would show the order's full total over fewer lines.
export const REPRINT_LINES_SQL = [
  "SELECT p.name AS product_name, oli.product_id, oli.quantity, oli.unit_price, oli.discount",
  "FROM orders_line_items oli",
  "LEFT JOIN products p ON p.id = oli.product_id",
  "WHERE oli._parent_id = ?",
  "ORDER BY oli._order",
].join("\n");

const recentSale = {
  id: cell.text,
  total: cell.number,
  tender_type: cell.text,
  status: cell.text,
  created_at: cell.textOrNull,
  synced_at: cell.textOrNull,
};
const readRecentSale = rowReader<RecentSale>(recentSale);
const readFoundSale = rowReader<SaleSearchRow>({
  ...recentSale,
  tax_total: cell.number,
  discount_total: cell.number,
  payment_status: cell.text,
  settled_at: cell.textOrNull,
  customer_name: cell.textOrNull,
});

export const loadRecentSales = async (db: ReadDatabase, storeId: Id) =>
  readRecentSale.all(await db.getAll(RECENT_SALES_SQL, [storeId]));

// An empty text (or blanks) lists the 30 newest; otherwise an id that begins with it or a customer's
// name that holds it, in LIKE's sense.
export async function searchSales(db: ReadDatabase, storeId: Id, text: string): Promise<SaleSearchRow[]> {
  const q = text.trim();
  return readFoundSale.all(await db.getAll(SALE_SEARCH_SQL, [storeId, q, `${q}%`, `%${q}%`]));
}

export const isUnpaid = (sale: Pick<SaleSearchRow, "tender_type" | "payment_status">) =>
  sale.tender_type === "credit" && sale.payment_status === "pending";

// When the sale was made, as the lists order it.
export const saleTime = (sale: Pick<RecentSale, "created_at" | "synced_at">) => sale.created_at ?? sale.synced_at;

// The receipt of a sale as it was stored, for a reprint: it never opens the cash drawer.
export async function reprintReceipt(
  db: ReadDatabase,
  sale: SaleSearchRow,
  tenant: TenantRow | null,
): Promise<SaleReceipt> {
  const rows = await db.getAll(REPRINT_LINES_SQL, [sale.id]);
  return {
    ...tenantReceiptTexts(tenant),
    orderId: sale.id,
    lines: rows.map((row) => {
      const quantity = Number(row.quantity);
      const unitPrice = Number(row.unit_price);
      return {
        name:
          row.product_name === null || row.product_name === undefined
            ? `Item ${String(row.product_id)}`
            : String(row.product_name),
        quantity,
        unitPrice,
        lineTotal: quantity * unitPrice - Number(row.discount ?? 0),
      };
    }),
    taxTotal: sale.tax_total,
    total: sale.total,
    tenderType: sale.tender_type,
    unpaidNotice: isUnpaid(sale) ? UNPAID_NOTICE : null,
    openDrawer: false,
  };
}
