// @vitest-environment happy-dom
// The void panel and the sale finder on a scripted database, with a fake till for the managers' PINs,
// the back end's replies and the printer.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastProvider } from "../../components/Toasts";
import type { ReadDatabase, Row } from "../../lib/db";
import { PRINTER_HOST_KEY, PRINTER_PORT_KEY } from "../../lib/printer";
import { heldDatabase, scriptedDatabase, type Rule } from "../../testing/fakeDatabase";
import { hashOf, installFakeTill, usersRules, type FakeTill, type UserRow } from "../../testing/fakeTill";
import { FindSalePanel } from "./FindSalePanel";
import { isUnpaid, RECENT_SALES_SQL, REPRINT_LINES_SQL, SALE_SEARCH_SQL } from "./sales";
import { VoidPanel } from "./VoidPanel";

// The local users of the panels' database; the fake till checks their PINs.
const USERS: UserRow[] = [
  {
    id: "5",
    phone: "0711000201",
    name: "Baraka Otieno",
    role: "manager",
    pin_hash: hashOf("1357"),
    status: "active",
  },
  {
    id: "7",
    phone: "0711000202",
    name: "Zawadi Njoroge",
    role: "cashier",
    pin_hash: hashOf("1111"),
    status: "active",
  },
];
const salesDatabase = (rules: Rule[]) => scriptedDatabase([...rules, ...usersRules(USERS)]);

let till: FakeTill;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem(PRINTER_HOST_KEY, "10.0.0.7");
  localStorage.setItem(PRINTER_PORT_KEY, "9100");
  till = installFakeTill();
});
afterEach(() => {
  cleanup();
  till.uninstall();
});

const settle = () => act(async () => {});
const toasts = () => [...document.querySelectorAll(".toast-item")].map((t) => t.textContent);
const sale = (id: string, fields: Partial<Row> = {}): Row => ({
  id,
  total: 315,
  tax_total: 5.52,
  discount_total: 0,
  tender_type: "cash",
  payment_status: "paid",
  status: "completed",
  created_at: "2026-12-17T06:30:00.000Z",
  synced_at: "2026-12-17T06:29:59.120Z",
  settled_at: null,
  customer_name: null,
  ...fields,
});
const backendCalls = () =>
  till.sent.map((s) =>
    `${s.method} ${s.url.replace(/^.*\/api/, "/api")} ${s.body ?? ""} ${s.headers.Authorization ?? ""}`.trim(),
  );
const manager = (phone: string, pin: string) => {
  fireEvent.change(screen.getByPlaceholderText("Manager phone"), { target: { value: phone } });
  fireEvent.change(screen.getByPlaceholderText("Manager PIN"), { target: { value: pin } });
};

describe("the void panel", () => {
  const SALES = [
    sale("0a1b2c3d-0000-4000-8000-000000000001", { total: 40, tender_type: "mpesa", created_at: null }),
    sale("9f8e7d6c-0000-4000-8000-000000000002"),
  ];
  function show(rules: Rule[] = []) {
    const scripted = salesDatabase([...rules, ["FROM orders", () => SALES]]);
    render(<VoidPanel db={scripted.db} storeId={1} payloadToken="jwt-1" />);
    return scripted;
  }
  const status = () => document.querySelector(".void-status")?.textContent ?? null;
  const confirm = () => act(async () => void fireEvent.click(screen.getByRole("button", { name: "Confirm void" })));

  it("lists the ten newest completed sales, the till's own undated ones first among them", async () => {
    const { calls } = show();
    await settle();
    expect(calls).toEqual([{ sql: RECENT_SALES_SQL, params: [1] }]);
    expect(RECENT_SALES_SQL).toContain("ORDER BY COALESCE(created_at, synced_at) DESC LIMIT 10");
    expect([...document.querySelectorAll(".void-row > div")].map((d) => d.textContent)).toEqual([
      "#0a1b2c3d - 40.00 (mpesa)",
      "#9f8e7d6c - 315.00 (cash)",
    ]);
    expect(document.querySelector(".void-panel h3")!.textContent).toBe("Recent sales");
  });

  it("a sale whose total is NULL fails the read, as a failed query does: logged, and nothing listed", async () => {
    const warned = vi.spyOn(console, "warn").mockImplementation(() => {});
    const scripted = salesDatabase([["FROM orders", () => [SALES[1], sale("0a1b2c3d-3", { total: null })]]]);
    render(<VoidPanel db={scripted.db} storeId={1} payloadToken="jwt-1" />);
    await settle();
    expect(document.querySelector(".void-panel")!.innerHTML).toBe("");
    expect(warned.mock.calls).toEqual([
      [
        "[Ostrel]: Reading the recent sales failed",
        expect.objectContaining({ message: "Unreadable row: column total is not a number" }),
      ],
    ]);
    warned.mockRestore();
  });

  it("with no sale shows nothing at all", async () => {
    const scripted = salesDatabase([["FROM orders", () => []]]);
    render(<VoidPanel db={scripted.db} storeId={1} payloadToken="jwt-1" />);
    await settle();
    expect(document.querySelector(".void-panel")!.innerHTML).toBe("");
  });

  it.each([
    ["a cashier's phone", "0711000202", "1111"],
    ["a wrong PIN", "0711000201", "0000"],
    ["a phone nobody has", "0700000000", "1357"],
  ])("%s: refused, and nothing is sent", async (_what, phone, pin) => {
    show();
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "Void (requires manager PIN)" })[1]);
    manager(phone, pin);
    await confirm();
    expect(status()).toBe("Manager PIN incorrect.");
    expect(till.sent).toEqual([]);
  });

  it("the right PIN sends the void with the manager's id and the PIN as typed; the list is read again", async () => {
    till.reply({ status: 204 });
    const { calls } = show();
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "Void (requires manager PIN)" })[1]);
    manager("0711000201", "1357");
    await confirm();
    expect(backendCalls()).toEqual([
      'POST /api/orders/9f8e7d6c-0000-4000-8000-000000000002/authorize-status {"status":"voided","managerId":"5","pin":"1357"} JWT jwt-1',
    ]);
    expect(status()).toBe("Order voided - stock restored.");
    expect(document.querySelector(".void-form")).toBeNull();
    expect(calls.filter((c) => c.sql === RECENT_SALES_SQL)).toHaveLength(2);
    // The fields were emptied with the form.
    fireEvent.click(screen.getAllByRole("button", { name: "Void (requires manager PIN)" })[0]);
    expect((screen.getByPlaceholderText("Manager phone") as HTMLInputElement).value).toBe("");
  });

  it.each([
    ["a refusal", { status: 403, body: '{"error":"Manager PIN rejected"}' }, "Void failed: Manager PIN rejected"],
    ["a refusal without a text", { status: 502, body: "" }, "Void failed: Request failed (HTTP 502)"],
    ["no back end", { status: -1, body: "error sending request" }, "Void failed: error sending request"],
  ])("%s: the message line says why, and the form stays", async (_what, reply, text) => {
    till.reply(reply);
    show();
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "Void (requires manager PIN)" })[0]);
    manager("0711000201", "1357");
    await confirm();
    expect(status()).toBe(text);
    expect(document.querySelector(".void-form")).not.toBeNull();
  });

  it("the form moves between sales and comes back after Cancel with what was typed", async () => {
    show();
    await settle();
    fireEvent.click(screen.getAllByRole("button", { name: "Void (requires manager PIN)" })[0]);
    manager("0711000201", "13");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(document.querySelector(".void-form")).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "Void (requires manager PIN)" })[1]);
    expect(document.querySelectorAll(".void-form")).toHaveLength(1);
    expect([
      (screen.getByPlaceholderText("Manager phone") as HTMLInputElement).value,
      (screen.getByPlaceholderText("Manager PIN") as HTMLInputElement).value,
    ]).toEqual(["0711000201", "13"]);
  });
});

describe("the sale finder", () => {
  const TENANT = { name: "Nyota Duka", receipt_header: "NYOTA DUKA LTD", receipt_footer: "Karibu tena." };
  function show(
    db: ReadDatabase = salesDatabase([["FROM orders o", () => []]]).db,
    tenant: typeof TENANT | null = TENANT,
  ) {
    render(
      <ToastProvider>
        <FindSalePanel db={db} storeId={1} payloadToken="jwt-1" tenant={tenant} />
      </ToastProvider>,
    );
  }
  const search = (text: string) =>
    act(
      async () =>
        void fireEvent.change(screen.getByPlaceholderText("Search by order id or customer name..."), {
          target: { value: text },
        }),
    );
  const titles = () => [...document.querySelectorAll(".find-sale-title")].map((t) => t.textContent);

  it.each<[string, Partial<Row>, boolean]>([
    ["credit and pending", { tender_type: "credit", payment_status: "pending" }, true],
    ["credit, pending and voided", { tender_type: "credit", payment_status: "pending", status: "voided" }, true],
    ["credit and paid", { tender_type: "credit", payment_status: "paid" }, false],
    ["cash", { payment_status: "pending" }, false],
  ])("a sale %s is unpaid: %s", (_what, fields, unpaid) => {
    expect(isUnpaid(sale("x", fields) as never)).toBe(unpaid);
  });

  it("searches at every keystroke, a text of blanks for the 30 newest, and drops an answer a later keystroke overtook", async () => {
    const held = heldDatabase((fn) => act(fn));
    show(held.db);
    await settle();
    await search("   ");
    await search("wam");
    expect(held.queries.map((q) => q.params)).toEqual([
      [1, "", "%", "%%"],
      [1, "", "%", "%%"],
      [1, "wam", "wam%", "%wam%"],
    ]);
    expect(held.queries[0].sql).toBe(SALE_SEARCH_SQL);
    expect(SALE_SEARCH_SQL).toContain("ORDER BY COALESCE(o.created_at, o.synced_at) DESC LIMIT 30");
    await held.queries[2].answer([sale("0a1b2c3d-1", { customer_name: "Wambui Kariuki" })]);
    await held.queries[1].answer([sale("aaaaaaaa-1"), sale("bbbbbbbb-2")]);
    expect(titles()).toEqual(["#0a1b2c3d · 315.00"]);
    await held.queries[0].fail(new Error("SQLite: database is locked"));
    expect(titles()).toEqual(["#0a1b2c3d · 315.00"]);
  });

  it("shows the badges, the sale's time, the tender and the customer; Settle only on an unpaid sale", async () => {
    show(
      salesDatabase([
        [
          "FROM orders o",
          () => [
            sale("0a1b2c3d-1", {
              tender_type: "credit",
              payment_status: "pending",
              status: "voided",
              customer_name: "Wambui Kariuki",
              created_at: null,
            }),
            sale("9f8e7d6c-2"),
          ],
        ],
      ]).db,
    );
    await settle();
    expect(titles()).toEqual(["#0a1b2c3d · 315.00UnpaidVoided", "#9f8e7d6c · 315.00"]);
    const details = [...document.querySelectorAll(".find-sale-detail")].map((d) => d.textContent);
    expect(details).toEqual([
      `${new Date("2026-12-17T06:29:59.120Z").toLocaleString()} · credit · Wambui Kariuki`,
      `${new Date("2026-12-17T06:30:00.000Z").toLocaleString()} · cash`,
    ]);
    expect(
      [...document.querySelectorAll(".find-sale-row")].map((r) =>
        [...r.querySelectorAll("button")].map((b) => b.textContent),
      ),
    ).toEqual([["Reprint", "Settle"], ["Reprint"]]);
  });

  it("reprints a sale as stored: every line, a missing product under its id, the notice when unpaid, and never the drawer", async () => {
    const lines: Row[] = [
      { product_name: "Mandazi 6 pack", product_id: 11, quantity: 3, unit_price: 33.33, discount: 5 },
      { product_name: null, product_id: 90001, quantity: 1, unit_price: 40, discount: 0 },
    ];
    const scripted = salesDatabase([
      ["FROM orders_line_items", () => lines],
      [
        "FROM orders o",
        () => [
          sale("0a1b2c3d-1", { tender_type: "credit", payment_status: "pending", total: 134.99, tax_total: 18.62 }),
        ],
      ],
    ]);
    show(scripted.db, null);
    await settle();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Reprint" })));
    expect(scripted.calls.find((c) => c.sql === REPRINT_LINES_SQL)!.params).toEqual(["0a1b2c3d-1"]);
    expect(REPRINT_LINES_SQL).toContain("LEFT JOIN products p ON p.id = oli.product_id");
    const printed = till
      .native()
      .filter((line) => line.startsWith("print_receipt "))
      .map((line) => JSON.parse(line.slice("print_receipt ".length)));
    expect(printed).toEqual([
      {
        printerHost: "10.0.0.7",
        printerPort: 9100,
        storeName: "Quorvel",
        orderId: "0a1b2c3d-1",
        lines: [
          { name: "Mandazi 6 pack", quantity: 3, unitPrice: 33.33, lineTotal: 3 * 33.33 - 5 },
          { name: "Item 90001", quantity: 1, unitPrice: 40, lineTotal: 40 },
        ],
        taxTotal: 18.62,
        total: 134.99,
        tenderType: "credit",
        header: null,
        footer: null,
        unpaidNotice: "UNPAID - PAY LATER",
        openDrawer: false,
      },
    ]);
    expect(toasts()).toEqual(["Receipt sent to printer"]);
  });

  it.each([
    ["no printer", () => localStorage.clear(), [] as Rule[], "Reprint failed: No printer configured"],
    [
      "a line query that fails",
      () => {},
      [
        [
          "FROM orders_line_items",
          () => {
            throw new Error("SQLite: no such table: orders_line_items");
          },
        ],
      ] as Rule[],
      "Reprint failed: SQLite: no such table: orders_line_items",
    ],
  ])("a reprint with %s says why", async (_what, arrange, rules, text) => {
    arrange();
    show(
      salesDatabase([...rules, ["FROM orders_line_items", () => []], ["FROM orders o", () => [sale("9f8e7d6c-2")]]]).db,
    );
    await settle();
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Reprint" })));
    expect(toasts()).toEqual([text]);
  });

  describe("settling", () => {
    const unpaid = () =>
      salesDatabase([
        ["FROM orders o", () => [sale("0a1b2c3d-1", { tender_type: "credit", payment_status: "pending" })]],
      ]);
    const confirm = () => act(async () => void fireEvent.click(screen.getByRole("button", { name: "Confirm settle" })));

    it("a manager's PIN settles the sale: its id and the PIN go out, the search runs again", async () => {
      till.reply({ status: 204 });
      const scripted = unpaid();
      show(scripted.db);
      await settle();
      fireEvent.click(screen.getByRole("button", { name: "Settle" }));
      manager("0711000201", "1357");
      await confirm();
      expect(backendCalls()).toEqual(['POST /api/orders/0a1b2c3d-1/settle {"managerId":"5","pin":"1357"} JWT jwt-1']);
      expect(toasts()).toEqual(["Sale marked as settled"]);
      expect(document.querySelector(".void-form")).toBeNull();
      expect(scripted.calls.filter((c) => c.sql === SALE_SEARCH_SQL)).toHaveLength(2);
    });

    it.each([
      ["a cashier's phone", "0711000202", "1111", [], "Manager PIN incorrect"],
      [
        "a refusal",
        "0711000201",
        "1357",
        [{ status: 409, body: '{"error":"Order is not awaiting payment"}' }],
        "Settle failed: Order is not awaiting payment",
      ],
      [
        "no back end",
        "0711000201",
        "1357",
        [{ status: -1, body: "error sending request" }],
        "Settle failed: error sending request",
      ],
    ])("%s: the toast says why and the form stays", async (_what, phone, pin, replies, text) => {
      till.reply(...replies);
      show(unpaid().db);
      await settle();
      fireEvent.click(screen.getByRole("button", { name: "Settle" }));
      manager(phone, pin);
      await confirm();
      expect(toasts()).toEqual([text]);
      expect(till.sent).toHaveLength(replies.length);
      expect(document.querySelector(".void-form")).not.toBeNull();
    });

    it("after five wrong PINs the limit's text is the toast, and nothing is sent", async () => {
      show(unpaid().db);
      await settle();
      fireEvent.click(screen.getByRole("button", { name: "Settle" }));
      for (let i = 0; i < 6; i += 1) {
        manager("0711000201", i < 5 ? `000${i}` : "1357");
        await confirm();
      }
      expect(toasts().at(-1)).toMatch(/^Too many wrong PINs\. Try again in \d+ seconds\.$/);
      expect(till.sent).toEqual([]);
    });
  });
});
