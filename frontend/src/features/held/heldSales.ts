// Held sales: carts parked in a plain table of the local database that synchronisation does not know,
// so they are never uploaded and never appear in the upload queue. They outlive the page, the
// program and the signed-in user, and belong to no store.
//
//   const held = heldSalesOf(db);
//   await held.hold(serializeCart(cart));
//   const cart = await held.resume(sale, cartOnScreen);   // the screen's lines are held in its place
import type { ReadDatabase, WritingDatabase } from "../../lib/db";
import { pageLog } from "../../lib/log";
import { readProductHit } from "../../lib/products";
import type { CartLine } from "../../lib/types";

export interface HeldSale {
  id: string;
  createdAt: string;
  cartJson: string;
}

export const CREATE_HELD_SALES = [
  "CREATE TABLE IF NOT EXISTS local_held_sales (",
  "  id TEXT PRIMARY KEY,",
  "  created_at TEXT NOT NULL,",
  "  cart_json TEXT NOT NULL",
  ")",
].join("\n");
export const HOLD_SALE = "INSERT INTO local_held_sales (id, created_at, cart_json) VALUES (?, ?, ?)";
export const LIST_HELD_SALES = "SELECT id, created_at, cart_json FROM local_held_sales ORDER BY created_at DESC";
export const DELETE_HELD_SALE = "DELETE FROM local_held_sales WHERE id = ?";
export const NO_LONGER_HELD = "the sale is no longer held";
export const NOT_A_CART = "the held sale is not a cart";

export type HeldDatabase = ReadDatabase & WritingDatabase;

// The cart as the table keeps it: each line's keys, and its product's, in a fixed order, so that the
// text does not depend on how the line was made. JSON numbers read back to the same doubles.
export function serializeCart(cart: readonly CartLine[]): string {
  return JSON.stringify(
    cart.map(({ product: p, quantity, discountAmount }) => ({
      product: {
        id: p.id,
        name: p.name,
        sku: p.sku,
        barcode: p.barcode,
        sell_price: p.sell_price,
        tax_rate: p.tax_rate,
        max_discount_percent: p.max_discount_percent,
        stock_on_hand: p.stock_on_hand,
      },
      quantity,
      discountAmount,
    })),
  );
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

// The lines as they were held: the price, tax rate, discount limit and stock figure of the moment
// each product was added. A text that is not such a cart, down to each product's members and their
// types, changes nothing: the cart pane would draw what it found.
export function parseCart(text: string): CartLine[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    throw new Error(NOT_A_CART);
  }
  if (!Array.isArray(value)) throw new Error(NOT_A_CART);
  return value.map((line): CartLine => {
    if (
      !isRecord(line) ||
      !isRecord(line.product) ||
      typeof line.quantity !== "number" ||
      typeof line.discountAmount !== "number"
    ) {
      throw new Error(NOT_A_CART);
    }
    let product;
    try {
      product = readProductHit.one(line.product);
    } catch {
      throw new Error(NOT_A_CART);
    }
    return { product, quantity: line.quantity, discountAmount: line.discountAmount };
  });
}

const isCart = (text: string) => {
  try {
    parseCart(text);
    return true;
  } catch {
    return false;
  }
};

export class HeldSales {
  // Set once the table has been created during this run of the page.
  #tableReady = false;

  constructor(
    private readonly db: HeldDatabase,
    private readonly now: () => Date = () => new Date(),
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {}

  // Two calls that overlap both send the CREATE, which IF NOT EXISTS makes harmless.
  async ensureTable(): Promise<void> {
    if (this.#tableReady) return;
    await this.db.execute(CREATE_HELD_SALES);
    this.#tableReady = true;
  }

  async hold(cartJson: string): Promise<void> {
    await this.ensureTable();
    await this.db.execute(HOLD_SALE, [this.newId(), this.now().toISOString(), cartJson]);
  }

  // Newest first: the times are ISO-8601 UTC texts of one form, which sort as they happened. A held
  // sale whose cart cannot be read is left out, so it is neither counted nor offered for resuming.
  async list(): Promise<HeldSale[]> {
    await this.ensureTable();
    const rows = await this.db.getAll(LIST_HELD_SALES);
    return rows
      .map((row) => ({
        id: String(row.id),
        createdAt: String(row.created_at),
        cartJson: String(row.cart_json),
      }))
      .filter((sale) => {
        if (isCart(sale.cartJson)) return true;
        pageLog.warn("A held sale whose cart could not be read was skipped");
        return false;
      });
  }

  // Takes the held sale out and, when the screen has lines of its own, holds those in its place: one
  // transaction, so no cart is lost between the two, and a sale that another resume took already
  // (its DELETE removes nothing) is not handed out twice. Gives the held cart once committed.
  async resume(sale: HeldSale, onScreen: readonly CartLine[]): Promise<CartLine[]> {
    const cart = parseCart(sale.cartJson);
    await this.ensureTable();
    await this.db.writeTransaction(async (tx) => {
      const removed = await tx.execute(DELETE_HELD_SALE, [sale.id]);
      if (removed.rowsAffected === 0) throw new Error(NO_LONGER_HELD);
      if (onScreen.length > 0)
        await tx.execute(HOLD_SALE, [this.newId(), this.now().toISOString(), serializeCart(onScreen)]);
    });
    return cart;
  }
}

const perDatabase = new WeakMap<object, HeldSales>();

// One per database object, so the table is created once per run of the page, however often the till
// screen opens.
export function heldSalesOf(db: HeldDatabase): HeldSales {
  let held = perDatabase.get(db);
  if (!held) {
    held = new HeldSales(db);
    perDatabase.set(db, held);
  }
  return held;
}
