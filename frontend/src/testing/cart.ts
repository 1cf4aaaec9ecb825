// Products and cart lines for the tests of the cart's rules and of the sale: a product of the
// search with a price, a rate, a discount limit and stock unless a test says otherwise.
import type { CartLine, ProductHit } from "../lib/types";

export const hit = (id: string, fields: Partial<ProductHit> = {}): ProductHit => ({
  id,
  name: `Product ${id}`,
  sku: `ND-${id}`,
  barcode: null,
  sell_price: 50,
  tax_rate: 0.16,
  max_discount_percent: 10,
  stock_on_hand: 10,
  ...fields,
});

export const line = (product: ProductHit, quantity: number, discountAmount = 0): CartLine => ({
  product,
  quantity,
  discountAmount,
});
