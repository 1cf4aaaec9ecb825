// A product as the search finds it: what a cart line copies, and what a held cart gives back.
import { cell, rowReader } from "./db";
import type { ProductHit } from "./types";

export const readProductHit = rowReader<ProductHit>({
  id: cell.text,
  name: cell.textOrNull,
  sku: cell.textOrNull,
  barcode: cell.textOrNull,
  sell_price: cell.numberOrNull,
  tax_rate: cell.numberOrNull,
  max_discount_percent: cell.numberOrNull,
  stock_on_hand: cell.number,
});
