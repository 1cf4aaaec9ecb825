// The till's synchronised tables, in the order the native side receives them. Every row has the
// implicit text `id` besides the columns below; every column may hold NULL.
import { column, Schema, Table } from "./schema";

const { text, integer, real } = column;

export const dbFilename = "zentic-desk.db";

export const appSchema = new Schema({
  tenants: new Table({ name: text, receipt_header: text, receipt_footer: text, updated_at: text, created_at: text }),
  products: new Table(
    {
      tenant_id: integer,
      sku: text,
      barcode: text,
      name: text,
      category: text,
      cost_price: real,
      sell_price: real,
      tax_rate: real,
      max_discount_percent: real,
      is_bundle: integer,
      updated_at: text,
      created_at: text,
    },
    { indexes: { tenant: ["tenant_id"] } },
  ),
  stores: new Table(
    { tenant_id: integer, name: text, address: text, timezone: text, updated_at: text, created_at: text },
    { indexes: { tenant: ["tenant_id"] } },
  ),
  users: new Table(
    {
      tenant_id: integer,
      store_id: integer,
      role: text,
      pin_hash: text,
      email: text,
      phone: text,
      name: text,
      status: text,
      updated_at: text,
      created_at: text,
    },
    { indexes: { tenant: ["tenant_id"], store: ["store_id"] } },
  ),
  customers: new Table(
    { tenant_id: integer, name: text, phone: text, loyalty_points: real, updated_at: text, created_at: text },
    { indexes: { tenant: ["tenant_id"] } },
  ),
  store_product_overrides: new Table(
    {
      tenant_id: integer,
      store_id: integer,
      product_id: integer,
      price_override: real,
      is_available: integer,
      updated_at: text,
      created_at: text,
    },
    { indexes: { tenant: ["tenant_id"], store: ["store_id"], product: ["product_id"] } },
  ),
  stock_movements: new Table(
    {
      tenant_id: integer,
      store_id: integer,
      product_id: integer,
      variant: text,
      quantity_delta: real,
      reason: text,
      related_order_id: text,
      client_timestamp: text,
      server_timestamp: text,
      source_terminal: text,
      flagged_for_review: integer,
      updated_at: text,
      created_at: text,
    },
    { indexes: { tenant: ["tenant_id"], store: ["store_id"], product: ["product_id"] } },
  ),
  orders: new Table(
    {
      tenant_id: integer,
      store_id: integer,
      terminal: text,
      terminal_name: text,
      cashier_id: integer,
      customer_id: integer,
      tax_total: real,
      discount_total: real,
      total: real,
      tender_type: text,
      payment_status: text,
      settled_at: text,
      status: text,
      created_offline: integer,
      synced_at: text,
      kra_invoice_number: text,
      kra_qr_code: text,
      kra_cu_serial: text,
      kra_submission_status: text,
      updated_at: text,
      created_at: text,
    },
    { indexes: { tenant: ["tenant_id"], store: ["store_id"], customer: ["customer_id"] } },
  ),
  orders_line_items: new Table(
    {
      _parent_id: text,
      _order: integer,
      product_id: integer,
      variant: text,
      quantity: real,
      unit_price: real,
      discount: real,
    },
    { indexes: { parent: ["_parent_id"] } },
  ),
});
