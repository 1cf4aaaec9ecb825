// Completing a sale: the checks that may refuse it, the one write transaction that stores the order
// with its lines, and what follows the commit (the toast, the figures, the receipt, the cleared cart).
// The sale is written locally and only locally: the engine's triggers queue its rows for upload, so
// completing needs no network, and neither the upload nor the printer can undo a stored sale.
//
//   await completeSale(inputs, { db, showToast, setCompleting, refreshStats, printReceipt, clearSale });
import type { ShowToast } from "../../components/Toasts";
import type { WritingDatabase } from "../../lib/db";
import { formatAmount, lineAmount, type SaleTotals } from "../../lib/money";
import type { SqliteValue } from "../../lib/native";
import { tenantReceiptTexts, UNPAID_NOTICE, type SaleReceipt } from "../../lib/printer";
import { failureMessage } from "../../lib/failureMessage";
import { tenderLabel } from "../../lib/tenders";
import type { CartLine, CustomerRef, Id, ShiftRecord, TenantRow } from "../../lib/types";

// What the till screen holds when Complete sale is pressed.
export interface SaleInputs {
  cart: readonly CartLine[];
  customer: CustomerRef | null;
  tender: string;
  totals: SaleTotals;
  tenantId: Id | null;
  storeId: Id | null;
  terminalId: string;
  terminalName: string | null;
  cashierId: Id;
  shift: ShiftRecord | null;
  tenant: TenantRow | null;
}

export const ORDER_INSERT = [
  "INSERT INTO orders",
  "(id, tenant_id, store_id, terminal, terminal_name, cashier_id, customer_id, tax_total, discount_total, total,",
  "tender_type, payment_status, status, created_offline, synced_at)",
  "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'completed', 1, ?)",
].join("\n");

export const LINE_INSERT = [
  "INSERT INTO orders_line_items (id, _parent_id, _order, product_id, variant, quantity, unit_price, discount)",
  "VALUES (?, ?, ?, ?, NULL, ?, ?, ?)",
].join("\n");

// The first check that refuses the sale, in the order the cashier meets them. The stock figures are
// those captured when each product was added; nothing is read again here.
export function saleRefusal(sale: Pick<SaleInputs, "cart" | "customer" | "tender" | "shift">): string | null {
  if (!sale.shift) return "Open a shift before completing a sale";
  if (sale.tender === "credit" && !sale.customer) return "Select a customer for a credit sale";
  const short = sale.cart.find((line) => line.quantity > line.product.stock_on_hand);
  if (short) return `Only ${String(short.product.stock_on_hand)} ${short.product.name ?? ""} left in stock`;
  return null;
}

export interface ButtonState {
  cartEmpty: boolean;
  completing: boolean;
  // A hold or resume is changing the cart.
  cartBusy: boolean;
  shiftOpen: boolean;
  tender: string;
  hasCustomer: boolean;
}

// The Complete sale button: its label by the first condition that holds, and whether it can be pressed.
export function completeButton({ cartEmpty, completing, cartBusy, shiftOpen, tender, hasCustomer }: ButtonState) {
  const needsCustomer = tender === "credit" && !hasCustomer;
  const label = completing
    ? "Completing..."
    : !shiftOpen
      ? "Open a shift to sell"
      : needsCustomer
        ? "Select a customer"
        : "Complete sale";
  return { label, disabled: cartEmpty || completing || cartBusy || !shiftOpen || needsCustomer };
}

// Ids are stored as numbers. One that gives no number refuses the sale: NaN would be stored as NULL,
// a line without its product or a credit sale without its debtor.
function asNumber(what: string, id: Id): number {
  const value = typeof id === "string" && id.trim() === "" ? NaN : Number(id);
  if (!Number.isFinite(value)) throw new Error(`${what} id ${String(id)} is not a number`);
  return value;
}

export interface PreparedSale {
  orderId: string;
  order: SqliteValue[];
  lines: SqliteValue[][];
  receipt: SaleReceipt;
}

// The rows and the receipt of a sale, from the screen's state before its cart is emptied.
export function prepareSale(sale: SaleInputs, now: Date, newId: () => string): PreparedSale {
  const orderId = newId();
  const credit = sale.tender === "credit";
  const customerId = sale.customer ? asNumber("customer", sale.customer.id) : null;
  const lines = sale.cart.map((line, position): SqliteValue[] => [
    newId(),
    orderId,
    position,
    asNumber("product", line.product.id),
    line.quantity,
    line.product.sell_price,
    line.discountAmount,
  ]);
  const order: SqliteValue[] = [
    orderId,
    sale.tenantId,
    sale.storeId,
    sale.terminalId,
    sale.terminalName || null,
    sale.cashierId,
    customerId,
    sale.totals.taxTotal,
    sale.totals.discountTotal,
    sale.totals.total,
    sale.tender,
    credit ? "pending" : "paid",
    now.toISOString(),
  ];
  const receipt: SaleReceipt = {
    ...tenantReceiptTexts(sale.tenant),
    orderId,
    lines: sale.cart.map((line) => ({
      name: line.product.name ?? "",
      quantity: line.quantity,
      unitPrice: line.product.sell_price ?? 0,
      lineTotal: lineAmount(line),
    })),
    taxTotal: sale.totals.taxTotal,
    total: sale.totals.total,
    tenderType: sale.tender,
    unpaidNotice: credit ? UNPAID_NOTICE : null,
  };
  return { orderId, order, lines, receipt };
}

// One transaction on the writer: the order, then its lines in cart order. Any failure rolls back the
// whole sale, so the upload queue sees the order with all its lines or nothing of it.
export async function writeSale(db: WritingDatabase, sale: PreparedSale): Promise<void> {
  await db.writeTransaction(async (tx) => {
    await tx.execute(ORDER_INSERT, sale.order);
    for (const line of sale.lines) await tx.execute(LINE_INSERT, line);
  });
}

export interface SaleEffects {
  db: WritingDatabase;
  showToast: ShowToast;
  // Set before the sale is written and cleared once it is over, whatever the outcome.
  setCompleting: (completing: boolean) => void;
  refreshStats: () => unknown;
  printReceipt: (receipt: SaleReceipt) => Promise<void>;
  // Empties the cart and clears the customer; the tender and the search stay.
  clearSale: () => void;
  now?: () => Date;
  newId?: () => string;
}

// Gives whether the sale was stored. A refused or failed sale leaves the cart and the customer as
// they were, so the same sale can be completed again.
export async function completeSale(sale: SaleInputs, effects: SaleEffects): Promise<boolean> {
  if (sale.cart.length === 0 || sale.storeId === null || sale.storeId === undefined) return false;
  const refusal = saleRefusal(sale);
  if (refusal) {
    effects.showToast(refusal, "error");
    return false;
  }
  effects.setCompleting(true);
  try {
    let prepared: PreparedSale;
    try {
      prepared = prepareSale(sale, (effects.now ?? (() => new Date()))(), effects.newId ?? (() => crypto.randomUUID()));
      await writeSale(effects.db, prepared);
    } catch (error) {
      effects.showToast(`Error completing sale: ${failureMessage(error)}`, "error");
      return false;
    }
    // Stored: nothing from here on may make the sale look unsold, and none of it is waited for.
    effects.showToast(`Sale completed - ${tenderLabel(sale.tender)} ${formatAmount(sale.totals.total)}`, "success");
    void effects.refreshStats();
    effects
      .printReceipt(prepared.receipt)
      .catch((error: unknown) => effects.showToast(`Receipt print failed: ${failureMessage(error)}`, "error"));
    effects.clearSale();
    return true;
  } finally {
    effects.setCompleting(false);
  }
}
