// The till's arithmetic on amounts. Amounts are doubles rounded to two decimals after every step:
// the stored REAL columns, the upload bodies and the printed receipt all carry these exact values.
import type { CartLine, ProductHit } from "./types";

export type TaxMode = "inclusive" | "exclusive";

export interface TaxSplit {
  netAmount: number;
  taxAmount: number;
  grossAmount: number;
}

export interface LinePricing {
  quantity: number;
  unitPrice: number;
  discount: number;
  taxRate: number;
}

export interface LineTotals {
  subtotal: number;
  discountedSubtotal: number;
  appliedDiscount: number;
  netAmount: number;
  taxAmount: number;
  total: number;
}

export interface SaleTotals {
  discountTotal: number;
  taxTotal: number;
  total: number;
}

// The epsilon lifts values such as 1.005, whose nearest double lies just below the half, over it;
// Math.round sends an exact half towards positive infinity (-12.5 gives -12).
export function round2(amount: number): number {
  return Math.round((amount + Number.EPSILON) * 100) / 100;
}

export function splitTax(amount: number, rate: number, mode: TaxMode = "inclusive"): TaxSplit {
  if (rate < 0) throw new Error(`taxRate must be >= 0, got ${rate}`);
  if (mode === "inclusive") {
    const grossAmount = round2(amount);
    const netAmount = round2(grossAmount / (1 + rate));
    return { netAmount, taxAmount: round2(grossAmount - netAmount), grossAmount };
  }
  const netAmount = round2(amount);
  const taxAmount = round2(netAmount * rate);
  return { netAmount, taxAmount, grossAmount: round2(netAmount + taxAmount) };
}

export function applyDiscount(amount: number, discount: number): number {
  if (discount < 0) throw new Error(`discount must be >= 0, got ${discount}`);
  return round2(Math.max(0, amount - discount));
}

// The discount comes off the tax-inclusive amount before the tax is split out.
export function computeLine(line: LinePricing, mode: TaxMode = "inclusive"): LineTotals {
  const subtotal = round2(line.quantity * line.unitPrice);
  const discountedSubtotal = applyDiscount(subtotal, line.discount);
  const appliedDiscount = round2(subtotal - discountedSubtotal);
  const { netAmount, taxAmount, grossAmount } = splitTax(discountedSubtotal, line.taxRate, mode);
  return { subtotal, discountedSubtotal, appliedDiscount, netAmount, taxAmount, total: grossAmount };
}

// Each running sum is rounded after every addition, never only at the end.
export function computeCartTotals(lines: readonly LinePricing[], mode: TaxMode = "inclusive"): SaleTotals {
  const totals: SaleTotals = { discountTotal: 0, taxTotal: 0, total: 0 };
  for (const line of lines) {
    const computed = computeLine(line, mode);
    totals.discountTotal = round2(totals.discountTotal + computed.appliedDiscount);
    totals.taxTotal = round2(totals.taxTotal + computed.taxAmount);
    totals.total = round2(totals.total + computed.total);
  }
  return totals;
}

export function lineDiscount(line: CartLine): number {
  return line.discountAmount;
}

// A line as the cart shows it and the receipt prints it, without rounding: quantity times price less
// the discount (3 at 33.33 less 5 is the double nearest 94.99). The stored totals are computeLine's.
export const lineAmount = (line: CartLine): number =>
  line.quantity * (line.product.sell_price ?? 0) - line.discountAmount;

type DiscountProduct = Pick<ProductHit, "sell_price" | "max_discount_percent">;

// Not rounded: the till clamps a typed discount to this and shows it with two decimals.
export function maxLineDiscount(line: CartLine): number;
export function maxLineDiscount(quantity: number, product: DiscountProduct): number;
export function maxLineDiscount(lineOrQuantity: CartLine | number, product?: DiscountProduct): number {
  const [quantity, item] =
    typeof lineOrQuantity === "number" ? [lineOrQuantity, product!] : [lineOrQuantity.quantity, lineOrQuantity.product];
  const percent = item.max_discount_percent ?? 0;
  if (percent === 0) return 0;
  return (quantity * (item.sell_price ?? 0) * percent) / 100;
}

// A Kenyan mobile number as the back end stores it: "0" and nine digits starting with 7 or 1.
// Blanks of every kind (the no-break space too) and hyphens may stand anywhere in what was typed.
const KENYAN_MOBILE = /^(?:\+254|254|0)?([71]\d{8})$/;

export function normalizeKenyanPhone(input: string): string | null {
  const compact = input.replace(/[\s-]/gu, "");
  const match = KENYAN_MOBILE.exec(compact);
  return match ? `0${match[1]}` : null;
}

// An amount as a cashier typed it into a number field: 0 when the field is empty or holds no number.
export function typedAmount(text: string): number {
  const value = Number(text);
  return Number.isFinite(value) ? value : 0;
}

// Amounts are shown with exactly two decimals and no currency sign.
export function formatAmount(amount: number): string {
  return amount.toFixed(2);
}
