// Held sales on the page's real database object over the scripted bridge: the table's text, the
// round trip of a cart, the one CREATE of a run, and the resume as one transaction.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { CartLine, ProductHit } from "../../lib/types";
import { result } from "../../testing/fakeBridge";
import { openFakeDatabase, type OpenedDatabase } from "../../testing/fakeBridgeDatabase";
import {
  CREATE_HELD_SALES,
  HeldSales,
  NO_LONGER_HELD,
  NOT_A_CART,
  parseCart,
  serializeCart,
  type HeldSale,
} from "./heldSales";

let opened: OpenedDatabase | undefined;
afterEach(() => opened?.bridge.uninstall());

const soda: ProductHit = {
  id: "12",
  name: "Soda Cola 500ml",
  sku: "ND-00012",
  barcode: "6160000000125",
  sell_price: 70,
  tax_rate: 0.16,
  max_discount_percent: 10,
  stock_on_hand: 24,
};
const sugar: ProductHit = {
  id: "3",
  name: "Sugar Loose (kg)",
  sku: null,
  barcode: null,
  sell_price: 190,
  tax_rate: 0,
  max_discount_percent: null,
  stock_on_hand: 2.5,
};
const CART: CartLine[] = [
  { product: soda, quantity: 2, discountAmount: 13.3 },
  { product: sugar, quantity: 1.5, discountAmount: 0 },
];

// A clock and ids that a test can read back.
const made = (db: OpenedDatabase["db"]) => {
  let n = 0;
  return new HeldSales(
    db,
    () => new Date(Date.UTC(2026, 11, 17, 9, 30, 0, 5)),
    () => `held-${++n}`,
  );
};

describe("the cart's text", () => {
  it("names each line's and product's keys in a fixed order, whatever order they were made in", () => {
    const shuffled = {
      discountAmount: 1.25,
      quantity: 3,
      product: {
        stock_on_hand: -3,
        max_discount_percent: 0,
        tax_rate: 0.16,
        sell_price: 250,
        barcode: null,
        sku: "ND-00088",
        name: "Charcoal Bag 4kg",
        id: "88",
      },
    };
    expect(serializeCart([shuffled as CartLine])).toBe(
      '[{"product":{"id":"88","name":"Charcoal Bag 4kg","sku":"ND-00088","barcode":null,"sell_price":250,"tax_rate":0.16,' +
        '"max_discount_percent":0,"stock_on_hand":-3},"quantity":3,"discountAmount":1.25}]',
    );
  });

  it("reads back into the same lines, in the same order, with their discounts and figures", () => {
    expect(parseCart(serializeCart(CART))).toEqual(CART);
    expect(parseCart("[]")).toEqual([]);
  });

  it.each([
    "not json",
    "{}",
    "[1]",
    '[{"product":null,"quantity":1,"discountAmount":0}]',
    '[{"product":{"id":3,"stock_on_hand":1},"quantity":1,"discountAmount":0}]',
    '[{"product":{"id":"3","stock_on_hand":1},"quantity":"1","discountAmount":0}]',
    JSON.stringify([{ product: { ...soda, name: { en: "Soda" } }, quantity: 1, discountAmount: 0 }]),
    JSON.stringify([{ product: { ...soda, sell_price: "70" }, quantity: 1, discountAmount: 0 }]),
    JSON.stringify([{ product: { ...soda, tax_rate: undefined }, quantity: 1, discountAmount: 0 }]),
  ])("refuses %s", (text) => {
    expect(() => parseCart(text)).toThrow(NOT_A_CART);
  });
});

describe("the table", () => {
  it("is created once per run, before the first hold or listing, however many follow", async () => {
    opened = await openFakeDatabase();
    const held = made(opened.db);
    await Promise.all([held.list(), held.list()]);
    await held.hold(serializeCart(CART));
    await held.list();
    await held.hold("[]");
    const sql = opened.statements().map((s) => s.sql);
    // The two first listings overlapped and both asked; IF NOT EXISTS makes that harmless.
    expect(sql.filter((s) => s === CREATE_HELD_SALES)).toHaveLength(2);
    expect(sql.slice(2)).toEqual([
      "SELECT id, created_at, cart_json FROM local_held_sales ORDER BY created_at DESC",
      "SELECT id, created_at, cart_json FROM local_held_sales ORDER BY created_at DESC",
      "INSERT INTO local_held_sales (id, created_at, cart_json) VALUES (?, ?, ?)",
      "SELECT id, created_at, cart_json FROM local_held_sales ORDER BY created_at DESC",
      "INSERT INTO local_held_sales (id, created_at, cart_json) VALUES (?, ?, ?)",
    ]);
    expect(CREATE_HELD_SALES.replace(/\s+/g, " ")).toBe(
      "CREATE TABLE IF NOT EXISTS local_held_sales ( id TEXT PRIMARY KEY, created_at TEXT NOT NULL, cart_json TEXT NOT NULL )",
    );
    expect(opened.statements()[4].params).toEqual(["held-1", "2026-12-17T09:30:00.005Z", serializeCart(CART)]);
  });

  it("lists the rows as held sales, newest first as the statement orders them", async () => {
    opened = await openFakeDatabase((variant, payload) =>
      variant === "ExecuteSql" && payload.sql.startsWith("SELECT id, created_at")
        ? result(
            ["id", "created_at", "cart_json"],
            [
              ["b", "2026-12-17T09:31:00.000Z", "[]"],
              ["a", "2026-12-17T09:30:00.000Z", "[]"],
            ],
          )
        : undefined,
    );
    expect(await made(opened.db).list()).toEqual([
      { id: "b", createdAt: "2026-12-17T09:31:00.000Z", cartJson: "[]" },
      { id: "a", createdAt: "2026-12-17T09:30:00.000Z", cartJson: "[]" },
    ]);
  });
});

it("leaves a held sale whose cart cannot be read out of the list, with a warning that carries nothing of it", async () => {
  const warned: unknown[][] = [];
  const warn = vi.spyOn(console, "warn").mockImplementation((...line) => void warned.push(line));
  const unreadable = JSON.stringify([{ product: { ...soda, name: { en: "Soda" } }, quantity: 1, discountAmount: 0 }]);
  opened = await openFakeDatabase((variant, payload) =>
    variant === "ExecuteSql" && payload.sql.startsWith("SELECT id, created_at")
      ? result(
          ["id", "created_at", "cart_json"],
          [
            ["c", "2026-12-17T09:32:00.000Z", unreadable],
            ["b", "2026-12-17T09:31:00.000Z", serializeCart(CART)],
            ["a", "2026-12-17T09:30:00.000Z", "{oops"],
          ],
        )
      : undefined,
  );
  expect((await made(opened.db).list()).map((sale) => sale.id)).toEqual(["b"]);
  expect(warned).toEqual([
    ["[Ostrel]: A held sale whose cart could not be read was skipped"],
    ["[Ostrel]: A held sale whose cart could not be read was skipped"],
  ]);
  warn.mockRestore();
});

describe("resuming", () => {
  const sale: HeldSale = { id: "held-a", createdAt: "2026-12-17T09:00:00.000Z", cartJson: serializeCart(CART) };
  const onScreen: CartLine[] = [
    { product: { ...soda, id: "40", name: "Salt 1kg", sell_price: 40 }, quantity: 1, discountAmount: 0 },
  ];
  // The transcript of the resume alone, without lease ids.
  const transaction = (o: OpenedDatabase) =>
    o.sent().map((line) => line.replace(/^(ExecuteSql|CloseHandle) \d+ ?/, "$1 ").trim());

  async function resumeWith(changes: number, screen: CartLine[]) {
    opened = await openFakeDatabase((variant, payload) =>
      variant === "ExecuteSql" && payload.sql.startsWith("DELETE") ? result([], [], { changes }) : undefined,
    );
    const held = made(opened.db);
    await held.ensureTable();
    const start = opened.sent().length;
    const outcome = await held.resume(sale, screen).then(
      (cart) => ({ cart }),
      (error: Error) => ({ error: error.message }),
    );
    return { outcome, sent: transaction(opened).slice(start), statements: opened.statements() };
  }

  it("takes the held sale out and holds the lines on screen in its place, in one transaction", async () => {
    const { outcome, sent, statements } = await resumeWith(1, onScreen);
    expect(outcome).toEqual({ cart: CART });
    expect(sent).toEqual([
      "AcquireConnection write 120s",
      "ExecuteSql BEGIN IMMEDIATE",
      'ExecuteSql DELETE FROM local_held_sales WHERE id = ? ["held-a"]',
      `ExecuteSql INSERT INTO local_held_sales (id, created_at, cart_json) VALUES (?, ?, ?) ${JSON.stringify(["held-1", "2026-12-17T09:30:00.005Z", serializeCart(onScreen)])}`,
      "ExecuteSql COMMIT",
      "CloseHandle",
    ]);
    expect(statements.at(-2)!.params).toEqual(["held-1", "2026-12-17T09:30:00.005Z", serializeCart(onScreen)]);
  });

  it("with an empty cart on screen holds nothing in its place", async () => {
    const { outcome, sent } = await resumeWith(1, []);
    expect(outcome).toEqual({ cart: CART });
    expect(sent.filter((line) => line.includes("INSERT"))).toEqual([]);
    expect(sent).toContain("ExecuteSql COMMIT");
  });

  it("a held sale that is no longer there rolls back: nothing is held in its place and no cart is handed out", async () => {
    const { outcome, sent } = await resumeWith(0, onScreen);
    expect(outcome).toEqual({ error: NO_LONGER_HELD });
    expect(sent).toEqual([
      "AcquireConnection write 120s",
      "ExecuteSql BEGIN IMMEDIATE",
      'ExecuteSql DELETE FROM local_held_sales WHERE id = ? ["held-a"]',
      "ExecuteSql ROLLBACK",
      "CloseHandle",
    ]);
  });

  it("a text that is not a cart changes nothing and sends nothing", async () => {
    opened = await openFakeDatabase();
    const held = made(opened.db);
    await held.ensureTable();
    const start = opened.sent().length;
    await expect(held.resume({ ...sale, cartJson: "{oops" }, onScreen)).rejects.toThrow(NOT_A_CART);
    expect(opened.sent().slice(start)).toEqual([]);
  });
});
