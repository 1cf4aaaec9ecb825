// The cart's rules as plain functions: each takes the cart as it is and gives the cart it becomes and
// the error toast to show, if any. A refused change gives back the same cart.
//
//   const { cart, toast } = addToCart(current, hit);
//   if (toast) showToast(toast, "error");
//   setCart(cart);
import {
  computeCartTotals,
  formatAmount,
  maxLineDiscount,
  splitTax,
  type LinePricing,
  type SaleTotals,
} from "../../lib/money";
import type { CartLine, CustomerRef, ProductHit } from "../../lib/types";

export interface CartChange {
  // The same array when nothing changed, so that what depends on the cart is not worked out again.
  cart: readonly CartLine[];
  // An error toast's text; null when the change went through without one.
  toast: string | null;
}

// The shortest decimal form of a figure: 3, 2.5, 0, -3.
const figure = (value: number) => String(value);

const stockRefusal = (product: ProductHit) =>
  `Only ${figure(product.stock_on_hand)} ${product.name ?? ""} left in stock`;

// Why a hit cannot be sold at all, before its stock is looked at. A till must not sell at a price it
// does not have, and a negative tax rate would leave the cart without totals.
export function unsellable(hit: ProductHit): string | null {
  if (hit.sell_price === null || hit.sell_price === undefined) return `${hit.name ?? ""} has no price`;
  try {
    splitTax(0, hit.tax_rate ?? 0);
  } catch (error) {
    return `Can't sell ${hit.name ?? ""}: ${error instanceof Error ? error.message : String(error)}`;
  }
  return null;
}

// One more unit of the hit. The stock limit is the hit's own, fresh figure, not the one copied into
// an existing line.
export function addToCart(cart: readonly CartLine[], hit: ProductHit): CartChange {
  const refusal = unsellable(hit);
  if (refusal) return { cart, toast: refusal };
  const line = cart.find((l) => l.product.id === hit.id);
  if ((line?.quantity ?? 0) + 1 > hit.stock_on_hand) return { cart, toast: stockRefusal(hit) };
  if (line) return { cart: cart.map((l) => (l === line ? { ...l, quantity: l.quantity + 1 } : l)), toast: null };
  return { cart: [...cart, { product: { ...hit }, quantity: 1, discountAmount: 0 }], toast: null };
}

// Raising is held to the line's own stock figure; lowering always goes through and takes the
// discount down with it when the discount no longer fits. 0 or less removes the line.
export function setLineQuantity(cart: readonly CartLine[], productId: string, quantity: number): CartChange {
  const line = cart.find((l) => l.product.id === productId);
  if (!line) return { cart, toast: null };
  if (quantity > line.quantity && quantity > line.product.stock_on_hand)
    return { cart, toast: stockRefusal(line.product) };
  if (quantity <= 0) return { cart: cart.filter((l) => l !== line), toast: null };
  const discountAmount = Math.min(line.discountAmount, maxLineDiscount(quantity, line.product));
  return { cart: cart.map((l) => (l === line ? { ...l, quantity, discountAmount } : l)), toast: null };
}

// Clamped into 0 .. maxLineDiscount; only a clamp from above says so.
export function setLineDiscount(cart: readonly CartLine[], productId: string, amount: number): CartChange {
  const line = cart.find((l) => l.product.id === productId);
  if (!line) return { cart, toast: null };
  const max = maxLineDiscount(line);
  const discountAmount = Math.min(Math.max(amount, 0), max);
  const toast = amount > max ? `Max discount for ${line.product.name ?? ""} is ${formatAmount(max)}` : null;
  return { cart: cart.map((l) => (l === line ? { ...l, discountAmount } : l)), toast };
}

// The part of a sale that a change of store throws away: the cart and the customer. The tender stays
// as the cashier chose it.
export interface SaleDraft {
  cart: readonly CartLine[];
  customer: CustomerRef | null;
  tender: string;
}

export const resetForStoreChange = (draft: SaleDraft): SaleDraft => ({ ...draft, cart: [], customer: null });

export const linePricing = (line: CartLine): LinePricing => ({
  quantity: line.quantity,
  unitPrice: line.product.sell_price ?? 0,
  discount: line.discountAmount,
  taxRate: line.product.tax_rate ?? 0,
});

export const cartTotals = (cart: readonly CartLine[]): SaleTotals => computeCartTotals(cart.map(linePricing));

// Lines, not units.
export const itemCount = (cart: readonly CartLine[]) => `${cart.length} item${cart.length === 1 ? "" : "s"}`;

// Whether the line offers a discount field at all.
export const offersDiscount = (line: CartLine) => (line.product.max_discount_percent ?? 0) > 0;
