import { describe, expect, it } from "vitest";
import {
  applyDiscount,
  computeCartTotals,
  computeLine,
  formatAmount,
  lineDiscount,
  maxLineDiscount,
  normalizeKenyanPhone,
  round2,
  splitTax,
  type LinePricing,
} from "./money";
import type { CartLine, ProductHit } from "./types";

describe("round2", () => {
  it.each([
    [1.005, 1.01],
    [0.285, 0.29],
    [0.125, 0.13],
    [-0.125, -0.12],
    [2.675, 2.68],
    [12.345, 12.35],
    // A half goes up, not away from zero.
    [-0.015, -0.01],
    [-1.005, -1],
    [1.255, 1.26],
    [1.015, 1.02],
    [0.1 + 0.2, 0.3],
    [99.995, 100],
    // From 4 up the epsilon no longer reaches the last bit: a double just below the half rounds down.
    [4.015, 4.01],
    [10.075, 10.07],
    [1234567.891, 1234567.89],
    [0, 0],
    [-1.2345, -1.23],
  ])("%d -> %d", (input, expected) => {
    expect(round2(input)).toBe(expected);
  });
});

describe("splitTax", () => {
  it.each([
    [116, 0.16, "inclusive", { netAmount: 100, taxAmount: 16, grossAmount: 116 }],
    [100, 0.16, "exclusive", { netAmount: 100, taxAmount: 16, grossAmount: 116 }],
    [50, 0.16, "inclusive", { netAmount: 43.1, taxAmount: 6.9, grossAmount: 50 }],
    [1, 0.16, "inclusive", { netAmount: 0.86, taxAmount: 0.14, grossAmount: 1 }],
    [0.01, 0.16, "inclusive", { netAmount: 0.01, taxAmount: 0, grossAmount: 0.01 }],
    [10.005, 0, "inclusive", { netAmount: 10.01, taxAmount: 0, grossAmount: 10.01 }],
    [33.335, 0.16, "exclusive", { netAmount: 33.34, taxAmount: 5.33, grossAmount: 38.67 }],
    [0, 0.16, "inclusive", { netAmount: 0, taxAmount: 0, grossAmount: 0 }],
  ] as const)("%d at %d %s", (amount, rate, mode, expected) => {
    expect(splitTax(amount, rate, mode)).toEqual(expected);
  });

  it.each([
    [-0.16, "taxRate must be >= 0, got -0.16"],
    [-1e-7, "taxRate must be >= 0, got -1e-7"],
  ])("refuses the rate %d", (rate, message) => {
    expect(() => splitTax(10, rate)).toThrow(message);
  });
});

describe("applyDiscount", () => {
  it.each([
    [99.99, 5, 94.99],
    [20, 25, 0],
    [0.3, 0.1, 0.2],
    [10, 0, 10],
  ])("%d less %d -> %d", (amount, discount, expected) => {
    expect(applyDiscount(amount, discount)).toBe(expected);
  });

  it("refuses a negative discount", () => {
    expect(() => applyDiscount(10, -1)).toThrow("discount must be >= 0, got -1");
  });
});

describe("computeLine", () => {
  const line = (quantity: number, unitPrice: number, discount: number, taxRate: number): LinePricing => ({
    quantity,
    unitPrice,
    discount,
    taxRate,
  });
  it.each([
    [
      line(1, 50, 0, 0.16),
      { subtotal: 50, discountedSubtotal: 50, appliedDiscount: 0, netAmount: 43.1, taxAmount: 6.9, total: 50 },
    ],
    [
      line(1, 1, 0, 0.16),
      { subtotal: 1, discountedSubtotal: 1, appliedDiscount: 0, netAmount: 0.86, taxAmount: 0.14, total: 1 },
    ],
    [
      line(3, 33.33, 5, 0.16),
      {
        subtotal: 99.99,
        discountedSubtotal: 94.99,
        appliedDiscount: 5,
        netAmount: 81.89,
        taxAmount: 13.1,
        total: 94.99,
      },
    ],
    [
      line(2, 10, 25, 0.16),
      { subtotal: 20, discountedSubtotal: 0, appliedDiscount: 20, netAmount: 0, taxAmount: 0, total: 0 },
    ],
    // 2.5 kg at 1.15: 2.875 as a double lies below the half, yet the epsilon lifts it.
    [
      line(2.5, 1.15, 0, 0),
      { subtotal: 2.88, discountedSubtotal: 2.88, appliedDiscount: 0, netAmount: 2.88, taxAmount: 0, total: 2.88 },
    ],
    [
      line(3, 0.1, 0.1, 0),
      { subtotal: 0.3, discountedSubtotal: 0.2, appliedDiscount: 0.1, netAmount: 0.2, taxAmount: 0, total: 0.2 },
    ],
  ])("%j", (input, expected) => {
    expect(computeLine(input)).toEqual(expected);
  });

  it("passes the rate's refusal on", () => {
    expect(() => computeLine(line(1, 1, 0, -0.16))).toThrow("taxRate must be >= 0, got -0.16");
  });
});

describe("computeCartTotals", () => {
  const at = (unitPrice: number, taxRate = 0, discount = 0, quantity = 1): LinePricing => ({
    quantity,
    unitPrice,
    discount,
    taxRate,
  });
  it.each([
    [[], { discountTotal: 0, taxTotal: 0, total: 0 }],
    [[at(0.1), at(0.2)], { discountTotal: 0, taxTotal: 0, total: 0.3 }],
    [[at(50, 0.16), at(1, 0.16)], { discountTotal: 0, taxTotal: 7.04, total: 51 }],
    [[at(33.33, 0.16, 5, 3), at(10, 0.16, 25, 2)], { discountTotal: 25, taxTotal: 13.1, total: 94.99 }],
    // Ten lines of 0.1: a plain running sum would end at 0.9999999999999999.
    [Array.from({ length: 10 }, () => at(0.1)), { discountTotal: 0, taxTotal: 0, total: 1 }],
  ])("%j", (lines, expected) => {
    expect(computeCartTotals(lines)).toEqual(expected);
  });

  it("fails with the first failing line's text", () => {
    expect(() => computeCartTotals([at(1, 0, -2), at(1, -0.5)])).toThrow("discount must be >= 0, got -2");
  });
});

describe("discounts of a cart line", () => {
  const product = (sell_price: number | null, max_discount_percent: number | null): ProductHit => ({
    id: "p-1",
    name: "Soap",
    sku: null,
    barcode: null,
    sell_price,
    tax_rate: 0.16,
    max_discount_percent,
    stock_on_hand: 3,
  });
  it.each([
    [3, product(33.33, 10), 9.999],
    [2, product(100, 0), 0],
    [2, product(100, null), 0],
    [2, product(null, 10), 0],
    [1.5, product(200, 12.5), 37.5],
  ])("maxLineDiscount(%d, %j) = %d", (quantity, item, expected) => {
    expect(maxLineDiscount(quantity, item)).toBe(expected);
    const cartLine: CartLine = { product: item, quantity, discountAmount: 1.005 };
    expect(maxLineDiscount(cartLine)).toBe(expected);
    expect(lineDiscount(cartLine)).toBe(1.005);
  });

  it("shows 9.999 as 10.00", () => {
    expect(formatAmount(maxLineDiscount(3, product(33.33, 10)))).toBe("10.00");
  });
});

describe("normalizeKenyanPhone", () => {
  it.each([
    ["0712345678", "0712345678"],
    ["712345678", "0712345678"],
    ["+254712345678", "0712345678"],
    ["254712345678", "0712345678"],
    ["0112345678", "0112345678"],
    ["+254112345678", "0112345678"],
    ["112345678", "0112345678"],
    ["0712-345-678", "0712345678"],
    ["0712 345 678", "0712345678"],
    ["+254 712 345 678", "0712345678"],
    ["0712\u00a0345\u00a0678", "0712345678"],
    ["\t0712345678\n", "0712345678"],
    ["-0712345678-", "0712345678"],
    ["0812345678", null],
    ["812345678", null],
    ["07123456789", null],
    ["071234567", null],
    ["+0712345678", null],
    ["2540712345678", null],
    ["+2540712345678", null],
    ["00712345678", null],
    ["0712345a78", null],
    ["０７１２３４５６７８", null],
    ["", null],
    ["   ", null],
  ])("%j -> %j", (input, expected) => {
    expect(normalizeKenyanPhone(input)).toBe(expected);
  });
});
