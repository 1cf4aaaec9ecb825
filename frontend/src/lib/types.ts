// Records the screens share. Ids are as the back end or the synchronised rows give them.

export type Id = number | string;

// The `user` of a sign-in reply, kept whole; these are the members the page reads.
export interface UserRecord {
  id: Id;
  name?: string | null;
  email?: string | null;
  phone?: string | null;
  role?: string | null;
  // The user's fixed store: an object with its id, the id itself, or none for a user who picks one.
  store?: { id: Id; [key: string]: unknown } | Id | null;
  tenant?: { id: Id; [key: string]: unknown } | Id | null;
  [key: string]: unknown;
}

// A product found by the search, with its stock on hand, in the search's column order.
export interface ProductHit {
  id: string;
  name: string | null;
  sku: string | null;
  barcode: string | null;
  sell_price: number | null;
  tax_rate: number | null;
  max_discount_percent: number | null;
  stock_on_hand: number;
}

// A line of the cart: a copy of the hit it was made from, so its price stays that of that moment.
export interface CartLine {
  product: ProductHit;
  quantity: number;
  discountAmount: number;
}

export interface ActiveCashier {
  id: Id;
  phone: string | null;
  name: string | null;
}

export interface CustomerRef {
  id: Id;
  name: string;
  phone: string | null;
}

export interface ShiftRecord {
  id: Id;
  openingFloat: number;
  expectedCash?: number;
  variance?: number;
  [key: string]: unknown;
}

// The tenant's row as the till reads it: its name, and the texts its receipts carry.
export interface TenantRow {
  name: string | null;
  receipt_header: string | null;
  receipt_footer: string | null;
}

export interface StoreOption {
  id: Id;
  name: string;
}

export interface PrinterConfig {
  host: string;
  port: number;
}
