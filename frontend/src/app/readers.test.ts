// The screens' readers of local rows: a row that does not hold what the screen reads fails the read,
// as a failed query does, and each screen then does what it does with a failed query.
import { expect, it } from "vitest";
import type { ReadDatabase, Row } from "../lib/db";
import { searchCustomers } from "../features/customers/customers";
import { readTenant } from "../features/frame/tillData";
import { loadRecentSales, searchSales } from "../features/orders/sales";
import { searchProducts } from "../features/search/productSearch";
import { scriptedDatabase } from "../testing/fakeDatabase";

const PRODUCT: Row = {
  id: "12",
  name: "Soda Cola 500ml",
  sku: "ND-00012",
  barcode: "6160000000125",
  sell_price: 70,
  tax_rate: 0.16,
  max_discount_percent: 10,
  stock_on_hand: 24,
};
const SALE: Row = {
  id: "0a1b2c3d-1",
  total: 315,
  tax_total: 5.52,
  discount_total: 0,
  tender_type: "cash",
  payment_status: "paid",
  status: "completed",
  created_at: null,
  synced_at: "2026-12-17T06:29:59.120Z",
  settled_at: null,
  customer_name: null,
};

it.each<[string, (db: ReadDatabase) => Promise<unknown>, string, Row, string]>([
  [
    "a product's price as text",
    (db) => searchProducts(db, "soda", 1, 1),
    "FROM products p",
    { ...PRODUCT, sell_price: "70" },
    "sell_price is not a number or NULL",
  ],
  [
    "a product without stock",
    (db) => searchProducts(db, "soda", 1, 1),
    "FROM products p",
    { ...PRODUCT, stock_on_hand: null },
    "stock_on_hand is not a number",
  ],
  [
    "a product whose id is a number",
    (db) => searchProducts(db, "soda", 1, 1),
    "FROM products p",
    { ...PRODUCT, id: 12 },
    "id is not a text",
  ],
  [
    "a customer without a name",
    (db) => searchCustomers(db, 1, "wan"),
    "FROM customers",
    { id: "5", name: null, phone: "0712345000" },
    "name is not a text",
  ],
  [
    "a recent sale with a NULL total",
    (db) => loadRecentSales(db, 1),
    "FROM orders",
    { ...SALE, total: null },
    "total is not a number",
  ],
  [
    "a found sale without its payment state",
    (db) => searchSales(db, 1, ""),
    "FROM orders o",
    { ...SALE, payment_status: null },
    "payment_status is not a text",
  ],
  [
    "a found sale whose tax is a blob",
    (db) => searchSales(db, 1, ""),
    "FROM orders o",
    { ...SALE, tax_total: [0, 1] },
    "tax_total is not a number",
  ],
  [
    "a tenant whose name is a number",
    (db) => readTenant(db, 1),
    "FROM tenants",
    { name: 5, receipt_header: null, receipt_footer: null },
    "name is not a text or NULL",
  ],
  [
    "a tenant row without its footer",
    (db) => readTenant(db, 1),
    "FROM tenants",
    { name: "Nyota Duka", receipt_header: null },
    "receipt_footer is not a text or NULL",
  ],
])("%s fails the read", async (_case, read, table, row, message) => {
  const { db } = scriptedDatabase([[table, () => [row]]]);
  await expect(read(db)).rejects.toThrow(`Unreadable row: column ${message}`);
});
