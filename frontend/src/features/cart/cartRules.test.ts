import { describe, expect, it } from "vitest";
import { lineAmount } from "../../lib/money";
import type { CartLine, CustomerRef } from "../../lib/types";
import { hit, line } from "../../testing/cart";
import {
  addToCart,
  cartTotals,
  itemCount,
  offersDiscount,
  resetForStoreChange,
  setLineDiscount,
  setLineQuantity,
  type CartChange,
} from "./cartRules";

// What a change leaves: each line as "id x quantity -discount @price/stock", and the toast.
const show = ({ cart, toast }: CartChange) => ({
  lines: cart.map(
    (l) => `${l.product.id} x${l.quantity} -${l.discountAmount} @${l.product.sell_price}/${l.product.stock_on_hand}`,
  ),
  toast,
});

type Case = [
  what: string,
  cart: CartLine[],
  change: (cart: CartLine[]) => CartChange,
  lines: string[],
  toast: string | null,
];

const flask = hit("1", { name: "Thermos Flask 1L", stock_on_hand: 2, sell_price: 1200 });
const sugar = hit("2", { name: "Sugar Loose (kg)", stock_on_hand: 2.5, sell_price: 190 });

const cases: Case[] = [
  // Adding: the fresh hit's stock decides, and its figure is shown in its shortest form.
  ["a first add", [], (c) => addToCart(c, flask), ["1 x1 -0 @1200/2"], null],
  ["an add within the stock", [line(flask, 1)], (c) => addToCart(c, flask), ["1 x2 -0 @1200/2"], null],
  [
    "an add beyond the stock",
    [line(flask, 2)],
    (c) => addToCart(c, flask),
    ["1 x2 -0 @1200/2"],
    "Only 2 Thermos Flask 1L left in stock",
  ],
  [
    "a fractional stock",
    [line(sugar, 2)],
    (c) => addToCart(c, sugar),
    ["2 x2 -0 @190/2.5"],
    "Only 2.5 Sugar Loose (kg) left in stock",
  ],
  [
    "no stock at all",
    [],
    (c) => addToCart(c, hit("3", { name: "Umbrella Large", stock_on_hand: 0 })),
    [],
    "Only 0 Umbrella Large left in stock",
  ],
  [
    "a negative stock",
    [],
    (c) => addToCart(c, hit("4", { name: "Charcoal Bag 4kg", stock_on_hand: -3 })),
    [],
    "Only -3 Charcoal Bag 4kg left in stock",
  ],
  // The line keeps the copy it was made from; the limit is the new hit's figure, not the copy's.
  [
    "a line keeps its copy",
    [line(flask, 1)],
    (c) => addToCart(c, { ...flask, sell_price: 1300, stock_on_hand: 5 }),
    ["1 x2 -0 @1200/2"],
    null,
  ],
  [
    "the fresh figure refuses",
    [line({ ...flask, stock_on_hand: 9 }, 2)],
    (c) => addToCart(c, flask),
    ["1 x2 -0 @1200/9"],
    "Only 2 Thermos Flask 1L left in stock",
  ],
  [
    "lines keep the order of their first add",
    [line(sugar, 1)],
    (c) => addToCart(c, flask),
    ["2 x1 -0 @190/2.5", "1 x1 -0 @1200/2"],
    null,
  ],
  // Products the till cannot price are never added.
  [
    "no price",
    [],
    (c) => addToCart(c, hit("5", { name: "Sukuma Wiki", sell_price: null })),
    [],
    "Sukuma Wiki has no price",
  ],
  [
    "a negative tax rate",
    [],
    (c) => addToCart(c, hit("6", { name: "Odd", tax_rate: -0.16 })),
    [],
    "Can't sell Odd: taxRate must be >= 0, got -0.16",
  ],

  // Quantities: raising is held to the copy's stock, lowering always goes, 0 or less removes.
  [
    "a raise above the copy's stock",
    [line(flask, 2)],
    (c) => setLineQuantity(c, "1", 3),
    ["1 x2 -0 @1200/2"],
    "Only 2 Thermos Flask 1L left in stock",
  ],
  ["a raise within it", [line(sugar, 1)], (c) => setLineQuantity(c, "2", 2), ["2 x2 -0 @190/2.5"], null],
  [
    "lowering a line that holds more than the stock",
    [line(flask, 5)],
    (c) => setLineQuantity(c, "1", 4),
    ["1 x4 -0 @1200/2"],
    null,
  ],
  [
    "Decrease quantity at 1",
    [line(flask, 1), line(sugar, 1)],
    (c) => setLineQuantity(c, "1", 0),
    ["2 x1 -0 @190/2.5"],
    null,
  ],
  ["a negative quantity", [line(flask, 1)], (c) => setLineQuantity(c, "1", -2), [], null],
  [
    "a lower quantity lowers the discount silently",
    [line(hit("7"), 2, 10)],
    (c) => setLineQuantity(c, "7", 1),
    ["7 x1 -5 @50/10"],
    null,
  ],
  ["a higher quantity keeps it", [line(hit("7"), 2, 4)], (c) => setLineQuantity(c, "7", 3), ["7 x3 -4 @50/10"], null],
  ["another product's id", [line(flask, 1)], (c) => setLineQuantity(c, "99", 0), ["1 x1 -0 @1200/2"], null],

  // Discounts: into 0 .. the line's maximum; only a clamp from above says so.
  ["a discount within the limit", [line(hit("7"), 2)], (c) => setLineDiscount(c, "7", 7.5), ["7 x2 -7.5 @50/10"], null],
  [
    "the clamp",
    [line(hit("7"), 2)],
    (c) => setLineDiscount(c, "7", 15),
    ["7 x2 -10 @50/10"],
    "Max discount for Product 7 is 10.00",
  ],
  // 10 % of 33.33, as the double 33.33 * 10 / 100 gives it: the clamp keeps it unrounded, the toast
  // shows two decimals.
  [
    "an unrounded maximum",
    [line(hit("8", { sell_price: 33.33 }), 1)],
    (c) => setLineDiscount(c, "8", 4),
    ["8 x1 -3.3329999999999997 @33.33/10"],
    "Max discount for Product 8 is 3.33",
  ],
  ["a negative discount", [line(hit("7"), 2, 3)], (c) => setLineDiscount(c, "7", -4), ["7 x2 -0 @50/10"], null],
  [
    "no discount allowed",
    [line(hit("9", { max_discount_percent: null }), 1)],
    (c) => setLineDiscount(c, "9", 1),
    ["9 x1 -0 @50/10"],
    "Max discount for Product 9 is 0.00",
  ],
];

describe("the cart's rules", () => {
  it.each(cases)("%s", (_what, cart, change, lines, toast) => {
    const before = structuredClone(cart);
    const result = change(cart);
    expect(show(result)).toEqual({ lines, toast });
    expect(cart).toEqual(before);
  });

  it("a refused change gives back the same cart, so that nothing is worked out again", () => {
    const cart = [line(flask, 2)];
    expect(addToCart(cart, flask).cart).toBe(cart);
    expect(setLineQuantity(cart, "1", 3).cart).toBe(cart);
    expect(addToCart(cart, sugar).cart).not.toBe(cart);
  });

  it("a line never holds 0 or less, whichever way it goes down", () => {
    let change: CartChange = addToCart([], flask);
    change = addToCart(change.cart, flask);
    for (let step = 0; step < 3; step++)
      change = setLineQuantity(change.cart, "1", (change.cart[0]?.quantity ?? 0) - 1);
    expect(change.cart).toEqual([]);
  });
});

describe("what the cart shows", () => {
  it.each([
    [[], "0 items"],
    [[line(flask, 3)], "1 item"],
    [[line(flask, 1), line(sugar, 2), line(hit("7"), 5)], "3 items"],
  ] as [CartLine[], string][])("counts lines, not units: %j", (cart, label) => {
    expect(itemCount(cart)).toBe(label);
  });

  it("the line amount is not rounded; the totals are, after every step", () => {
    const cheap = line(hit("10", { sell_price: 1.005, tax_rate: 0, max_discount_percent: 0 }), 1);
    expect(lineAmount(cheap)).toBe(1.005);
    expect(cartTotals([cheap])).toEqual({ discountTotal: 0, taxTotal: 0, total: 1.01 });
    // 3 at 33.33 less 5, at 16 %: net 81.89, tax 13.10; a second line of 1 at 50.00: tax 6.90.
    const lines = [line(hit("11", { sell_price: 33.33 }), 3, 5), line(hit("12"), 1)];
    expect(cartTotals(lines)).toEqual({ discountTotal: 5, taxTotal: 20, total: 144.99 });
  });

  it("offers a discount field only for a product with a limit above 0", () => {
    expect(
      [10, 0, null].map((percent) => offersDiscount(line(hit("7", { max_discount_percent: percent }), 1))),
    ).toEqual([true, false, false]);
  });

  it("a change of store empties the cart and forgets the customer, but keeps the tender", () => {
    const customer: CustomerRef = { id: "3", name: "Wanjiru", phone: null };
    expect(resetForStoreChange({ cart: [line(flask, 1)], customer, tender: "mpesa" })).toEqual({
      cart: [],
      customer: null,
      tender: "mpesa",
    });
  });
});
