// Completing a sale on the page's real database object over the scripted bridge: the transaction as
// the bridge receives it, its rollback, the checks in their order, the ids, the receipt, and the
// button's label.
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SaleReceipt } from "../../lib/printer";
import { hit as product, line } from "../../testing/cart";
import { openFakeDatabase, type OpenedDatabase } from "../../testing/fakeBridgeDatabase";
import { completeButton, completeSale, saleRefusal, type SaleEffects, type SaleInputs } from "./completeSale";

let opened: OpenedDatabase | undefined;
afterEach(() => opened?.bridge.uninstall());

const TWO_LINES = [
  line(product("12", { name: "Soda Cola 500ml", sell_price: 70 }), 2, 5),
  line(product("40", { name: "Salt 1kg", sell_price: 40 }), 1),
];

const inputs = (fields: Partial<SaleInputs> = {}): SaleInputs => ({
  cart: TWO_LINES,
  customer: null,
  tender: "cash",
  totals: { discountTotal: 5, taxTotal: 23.31, total: 175 },
  tenantId: 1,
  storeId: 2,
  terminalId: "till-0c0c0c0c",
  terminalName: "Front Counter",
  cashierId: 7,
  shift: { id: "31", openingFloat: 250.5 },
  tenant: { name: "Nyota Duka", receipt_header: "NYOTA DUKA LTD", receipt_footer: "Karibu tena." },
  ...fields,
});

// The effects as a log of what happened, in order.
function effects(db: SaleEffects["db"], print: (receipt: SaleReceipt) => Promise<void> = async () => {}) {
  const log: string[] = [];
  const receipts: SaleReceipt[] = [];
  const fx: SaleEffects = {
    db,
    showToast: (message, variant) => void log.push(`${variant} ${message}`),
    setCompleting: (on) => void log.push(`completing ${on}`),
    refreshStats: () => void log.push("refresh"),
    printReceipt: (receipt) => {
      receipts.push(receipt);
      log.push("print");
      return print(receipt);
    },
    clearSale: () => void log.push("clear"),
  };
  return { fx, log, receipts };
}

const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const ISO_MS = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

describe("a stored sale", () => {
  it("is one transaction on the writer: the order with 13 parameters, then each line with 7, in cart order", async () => {
    opened = await openFakeDatabase();
    const { fx, log } = effects(opened.db);
    expect(await completeSale(inputs(), fx)).toBe(true);

    expect(
      opened.sent().map(
        (s) =>
          s
            .replace(/^ExecuteSql \d+ /, "ExecuteSql ")
            .split("\n")[0]
            .split(" [")[0],
      ),
    ).toEqual([
      "AcquireConnection write 120s",
      "ExecuteSql BEGIN IMMEDIATE",
      "ExecuteSql INSERT INTO orders",
      "ExecuteSql INSERT INTO orders_line_items (id, _parent_id, _order, product_id, variant, quantity, unit_price, discount)",
      "ExecuteSql INSERT INTO orders_line_items (id, _parent_id, _order, product_id, variant, quantity, unit_price, discount)",
      "ExecuteSql COMMIT",
      "CloseHandle 5",
    ]);
    const [, order, first, second] = opened.statements();
    expect(order.sql).toBe(
      "INSERT INTO orders\n(id, tenant_id, store_id, terminal, terminal_name, cashier_id, customer_id, tax_total, discount_total, total,\n" +
        "tender_type, payment_status, status, created_offline, synced_at)\nVALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'completed', 1, ?)",
    );
    expect(first.sql).toBe(
      "INSERT INTO orders_line_items (id, _parent_id, _order, product_id, variant, quantity, unit_price, discount)\nVALUES (?, ?, ?, ?, NULL, ?, ?, ?)",
    );
    const orderId = order.params[0] as string;
    expect(orderId).toMatch(UUID_V4);
    expect(order.params).toEqual([
      orderId,
      1,
      2,
      "till-0c0c0c0c",
      "Front Counter",
      7,
      null,
      23.31,
      5,
      175,
      "cash",
      "paid",
      expect.stringMatching(ISO_MS),
    ]);
    expect(first.params).toEqual([expect.stringMatching(UUID_V4), orderId, 0, 12, 2, 70, 5]);
    expect(second.params).toEqual([expect.stringMatching(UUID_V4), orderId, 1, 40, 1, 40, 0]);
    expect(new Set([orderId, first.params[0], second.params[0]]).size).toBe(3);
    // After the commit: the toast, the figures, the receipt, then the cart; none of it waited for.
    expect(log).toEqual([
      "completing true",
      "success Sale completed - Cash 175.00",
      "refresh",
      "print",
      "clear",
      "completing false",
    ]);
  });

  it("a second insert that fails rolls the whole sale back and keeps the cart and the customer", async () => {
    let lines = 0;
    opened = await openFakeDatabase((variant, payload) => {
      if (variant === "ExecuteSql" && payload.sql.startsWith("INSERT INTO orders_line_items") && ++lines === 2)
        throw "SQLite: disk I/O error";
      return undefined;
    });
    const { fx, log } = effects(opened.db);
    expect(
      await completeSale(inputs({ tender: "credit", customer: { id: "5", name: "Wanjiru Kamau", phone: null } }), fx),
    ).toBe(false);
    expect(
      opened
        .sent()
        .map((s) => s.replace(/^ExecuteSql \d+ /, "").split("\n")[0])
        .slice(-3),
    ).toEqual([
      "INSERT INTO orders_line_items (id, _parent_id, _order, product_id, variant, quantity, unit_price, discount)",
      "ROLLBACK",
      "CloseHandle 5",
    ]);
    expect(log).toEqual(["completing true", "error Error completing sale: SQLite: disk I/O error", "completing false"]);
  });

  it("the writer not obtained: the lease's error, nothing sent", async () => {
    opened = await openFakeDatabase();
    opened.bridge.setOverride((variant) => {
      if (variant === "AcquireConnection") throw "Timed out waiting for a write connection";
      return undefined;
    });
    const { fx, log } = effects(opened.db);
    expect(await completeSale(inputs(), fx)).toBe(false);
    expect(opened.statements()).toEqual([]);
    expect(log).toContain("error Error completing sale: Timed out waiting for a write connection");
  });

  it.each([
    [
      "a product id",
      inputs({ cart: [line(product("12"), 1), line(product("soap-1"), 1)] }),
      "product id soap-1 is not a number",
    ],
    ["a blank product id", inputs({ cart: [line(product(" "), 1)] }), "product id   is not a number"],
    [
      "a customer id",
      inputs({ tender: "credit", customer: { id: "c-5", name: "Wanjiru", phone: null } }),
      "customer id c-5 is not a number",
    ],
  ])("%s that is not a number refuses the sale before anything is written", async (_what, sale, message) => {
    opened = await openFakeDatabase();
    const { fx, log } = effects(opened.db);
    expect(await completeSale(sale, fx)).toBe(false);
    expect(opened.sent()).toEqual([]);
    expect(log).toEqual(["completing true", `error Error completing sale: ${message}`, "completing false"]);
  });

  it("a cash sale stores the customer picked earlier under credit", async () => {
    opened = await openFakeDatabase();
    const { fx } = effects(opened.db);
    await completeSale(inputs({ customer: { id: "5", name: "Wanjiru Kamau", phone: null }, terminalName: null }), fx);
    const [, order] = opened.statements();
    expect(order.params.slice(4, 7)).toEqual([null, 7, 5]);
  });

  it("a receipt that fails to print says so after the sale's own toast; the sale stays stored", async () => {
    opened = await openFakeDatabase();
    const { fx, log } = effects(opened.db, async () => {
      throw "connect to 192.0.2.1:9100 failed: Connection refused (os error 111)";
    });
    expect(await completeSale(inputs({ tender: "mpesa" }), fx)).toBe(true);
    await Promise.resolve();
    expect(log).toEqual([
      "completing true",
      "success Sale completed - M-Pesa 175.00",
      "refresh",
      "print",
      "clear",
      "completing false",
      "error Receipt print failed: connect to 192.0.2.1:9100 failed: Connection refused (os error 111)",
    ]);
  });
});

describe("the receipt", () => {
  it("of a credit sale: the notice, the tender's value, each line's amount unrounded, no header or footer without a tenant row", async () => {
    opened = await openFakeDatabase();
    const { fx, receipts } = effects(opened.db);
    const cart = [
      line(product("11", { name: "Mandazi 6 pack", sell_price: 33.33 }), 3, 5),
      line(product("40", { name: "Pencil HB", sell_price: 0.1 }), 3),
    ];
    await completeSale(
      inputs({
        cart,
        tender: "credit",
        customer: { id: "5", name: "Wanjiru", phone: null },
        tenant: null,
        totals: { discountTotal: 5, taxTotal: 18.62, total: 134.99 },
      }),
      fx,
    );
    const [, order] = opened.statements();
    expect(order.params.slice(10, 12)).toEqual(["credit", "pending"]);
    expect(receipts).toEqual([
      {
        storeName: "Quorvel",
        orderId: order.params[0],
        lines: [
          { name: "Mandazi 6 pack", quantity: 3, unitPrice: 33.33, lineTotal: 3 * 33.33 - 5 },
          { name: "Pencil HB", quantity: 3, unitPrice: 0.1, lineTotal: 0.30000000000000004 },
        ],
        taxTotal: 18.62,
        total: 134.99,
        tenderType: "credit",
        header: null,
        footer: null,
        unpaidNotice: "UNPAID - PAY LATER",
      },
    ]);
    expect(receipts[0].lines[0].lineTotal.toFixed(2)).toBe("94.99");
  });

  it("carries the tenant's name and texts, and no notice for a paid sale", async () => {
    opened = await openFakeDatabase();
    const { fx, receipts } = effects(opened.db);
    await completeSale(inputs(), fx);
    expect(receipts[0]).toMatchObject({
      storeName: "Nyota Duka",
      header: "NYOTA DUKA LTD",
      footer: "Karibu tena.",
      tenderType: "cash",
      unpaidNotice: null,
    });
  });
});

describe("the checks", () => {
  const shortLine = line(product("9", { name: "Thermos Flask 1L", stock_on_hand: 2 }), 3);
  it.each<[string, Partial<SaleInputs>, string | null]>([
    [
      "no shift comes first",
      { shift: null, tender: "credit", cart: [shortLine] },
      "Open a shift before completing a sale",
    ],
    ["then credit without a customer", { tender: "credit", cart: [shortLine] }, "Select a customer for a credit sale"],
    [
      "then the first line above its stock figure",
      { cart: [TWO_LINES[0], shortLine, line(product("8", { stock_on_hand: -3 }), 1)] },
      "Only 2 Thermos Flask 1L left in stock",
    ],
    [
      "a fractional stock figure as it is",
      { cart: [line(product("3", { name: "Sugar Loose (kg)", stock_on_hand: 2.5 }), 3)] },
      "Only 2.5 Sugar Loose (kg) left in stock",
    ],
    ["a quantity equal to the stock passes", { cart: [line(product("9", { stock_on_hand: 2 }), 2)] }, null],
  ])("%s", async (_what, fields, refusal) => {
    expect(saleRefusal(inputs(fields))).toBe(refusal);
    if (refusal === null) return;
    const write = vi.fn();
    const { fx, log } = effects({ execute: write, writeTransaction: write });
    expect(await completeSale(inputs(fields), fx)).toBe(false);
    expect(log).toEqual([`error ${refusal}`]);
    expect(write).not.toHaveBeenCalled();
  });

  it("an empty cart or no store does nothing at all", async () => {
    const write = vi.fn();
    for (const fields of [{ cart: [] }, { storeId: null }]) {
      const { fx, log } = effects({ execute: write, writeTransaction: write });
      expect(await completeSale(inputs(fields), fx)).toBe(false);
      expect(log).toEqual([]);
    }
    expect(write).not.toHaveBeenCalled();
  });
});

describe("the Complete sale button", () => {
  const ready = {
    cartEmpty: false,
    completing: false,
    cartBusy: false,
    shiftOpen: true,
    tender: "cash",
    hasCustomer: false,
  };
  it.each([
    [{}, "Complete sale", false],
    [{ cartEmpty: true }, "Complete sale", true],
    [{ cartBusy: true }, "Complete sale", true],
    [{ completing: true, shiftOpen: false, tender: "credit" }, "Completing...", true],
    [{ shiftOpen: false, tender: "credit" }, "Open a shift to sell", true],
    [{ shiftOpen: false, cartEmpty: true }, "Open a shift to sell", true],
    [{ tender: "credit" }, "Select a customer", true],
    [{ tender: "credit", hasCustomer: true }, "Complete sale", false],
    [{ tender: "mpesa" }, "Complete sale", false],
  ])("%j reads %s", (fields, label, disabled) => {
    expect(completeButton({ ...ready, ...fields })).toEqual({ label, disabled });
  });
});
