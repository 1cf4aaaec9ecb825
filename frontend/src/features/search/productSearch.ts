// The product search: one statement over the local tables, with each product's stock on hand in the
// active store summed from its movements at search time. SKU and name match anywhere, in SQL LIKE's
// sense (ASCII letters in either case; a "%" or "_" typed acts as a wildcard); the barcode only whole.
import type { ReadDatabase } from "../../lib/db";
import { readProductHit } from "../../lib/products";
import type { Id, ProductHit } from "../../lib/types";

export const PRODUCT_SEARCH_SQL = [
  "SELECT p.id, p.name, p.sku, p.barcode, p.sell_price, p.tax_rate, p.max_discount_percent,",
  "COALESCE((SELECT SUM(sm.quantity_delta) FROM stock_movements sm",
  "WHERE sm.product_id = p.id AND sm.store_id = ?), 0) AS stock_on_hand",
  "FROM products p",
  "WHERE p.tenant_id = ? AND (p.sku LIKE ? OR p.barcode = ? OR p.name LIKE ?)",
  "ORDER BY p.name LIMIT 20",
].join("\n");

// REQUIRES: `text` is already trimmed and not empty.
export function productSearchParams(text: string, tenantId: Id | null, storeId: Id | null) {
  const anywhere = `%${text}%`;
  return [storeId ?? null, tenantId ?? null, anywhere, text, anywhere];
}

export async function searchProducts(
  db: ReadDatabase,
  text: string,
  tenantId: Id | null,
  storeId: Id | null,
): Promise<ProductHit[]> {
  const rows = await db.getAll(PRODUCT_SEARCH_SQL, productSearchParams(text, tenantId, storeId));
  return readProductHit.all(rows);
}
