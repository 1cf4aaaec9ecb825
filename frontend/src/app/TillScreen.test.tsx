// @vitest-environment happy-dom
// The till screen as a whole on a scripted database: the frame's reads and polls, the automatic store
// choice, the sale built through the search and the cart, and the frame's dialogs and drawers.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ToastProvider } from "../components/Toasts";
import type { Row, Statements, TillDatabase } from "../lib/db";
import { formatAmount } from "../lib/money";
import { savePrinterConfig } from "../lib/printer";
import type { Id, UserRecord } from "../lib/types";
import { scriptedDatabase, type Rule } from "../testing/fakeDatabase";
import { installFakeHttp, OFFLINE, type FakeHttp } from "../testing/fakeHttp";
import { hashOf, installFakeTill, usersRules, type FakeTill, type UserRow } from "../testing/fakeTill";
import { TillScreen, type TillScreenProps } from "./TillScreen";

const USER: UserRecord = {
  id: 7,
  name: "Zawadi Njoroge",
  email: "zawadi@nyota-duka.test",
  phone: "0711000202",
  role: "cashier",
  store: { id: 1 },
  tenant: { id: 1, name: "Nyota Duka" },
};

const product = (id: string, name: string, fields: Partial<Row> = {}): Row => ({
  id,
  name,
  sku: `ND-${id}`,
  barcode: null,
  sell_price: 50,
  tax_rate: 0.16,
  max_discount_percent: 10,
  stock_on_hand: 4,
  ...fields,
});

let pending: () => Row[];
let calls: { sql: string; params: unknown[] }[];

function rules(extra: Rule[] = []): Rule[] {
  return [
    ...extra,
    ["FROM tenants", () => [{ name: "Nyota Duka", receipt_header: null, receipt_footer: null }]],
    [
      "FROM stores",
      () => [
        { id: "1", name: "Nyota Duka Kilele" },
        { id: "2", name: "Nyota Duka Mto" },
      ],
    ],
    ["FROM ot_crud", () => pending()],
    ["synced_at >= ?", () => [{ total: 1234.5 }]],
    ["payment_status = 'pending'", () => [{ total: null, cnt: 0 }]],
    [
      "FROM products p",
      ([, , like]) =>
        [
          product("1", "Soda Cola 500ml", { sell_price: 70 }),
          product("2", "Sugar Loose (kg)", {
            sell_price: 190,
            max_discount_percent: null,
            stock_on_hand: 2.5,
            tax_rate: 0,
          }),
        ].filter((p) => String(p.name).toLowerCase().includes(String(like).slice(1, -1).toLowerCase())),
    ],
    ["FROM customers", () => [{ id: "5", name: "Wanjiru Kamau", phone: "0712345000" }]],
    ["local_held_sales", () => []],
    ["INSERT INTO orders", () => ({ changes: 1 })],
  ];
}

function show(props: Partial<TillScreenProps> = {}, extra: Rule[] = []) {
  const scripted = scriptedDatabase(rules(extra));
  calls = scripted.calls;
  const all: TillScreenProps = {
    user: USER,
    terminalId: "till-0a0a0001",
    terminalName: "Front Counter",
    onRenameTerminal: vi.fn(),
    payloadToken: "jwt-1",
    onDisconnect: vi.fn(async () => {}),
    activeStoreId: 1,
    canSelectStore: false,
    onSwitchStore: vi.fn(async () => {}),
    switchingStore: false,
    database: scripted.db,
    ...props,
  };
  const view = render(
    <ToastProvider>
      <TillScreen {...all} />
    </ToastProvider>,
  );
  const rerender = (next: Partial<TillScreenProps>) =>
    view.rerender(
      <ToastProvider>
        <TillScreen {...all} {...next} />
      </ToastProvider>,
    );
  return {
    props: all,
    rerender,
    changed: scripted.changed,
    watchers: scripted.watchers,
    status: scripted.status,
    unmount: view.unmount,
  };
}

// Lets the queries started so far answer, and React apply what they set.
const settle = () => act(async () => {});
const text = (css: string) => document.querySelector(css)?.textContent ?? null;
const toasts = () => [...document.querySelectorAll(".toast-item")].map((t) => t.textContent);
const typeSearch = async (value: string) => {
  fireEvent.change(screen.getByPlaceholderText("Scan barcode or search by name/SKU..."), { target: { value } });
  await settle();
};

beforeEach(() => {
  pending = () => [{ c: 0 }];
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the frame", () => {
  it("names the tenant, the user, the role and the till; shows today's figures and the pill", async () => {
    show({ user: { ...USER, name: "" } });
    await settle();
    expect(text(".till-identity-title")).toBe("Nyota Duka");
    expect(text(".till-identity-sub")).toBe("zawadi@nyota-duka.test · cashier · Front Counter");
    expect(
      [...document.querySelectorAll(".today-stat")].map((s) => [s.className, s.textContent, s.getAttribute("title")]),
    ).toEqual([
      ["today-stat", "Today1234.50", "Total completed sales today, this store"],
      ["today-stat", "Unpaid credit0", "Credit sales not yet paid, this store"],
    ]);
    expect(text(".status-pill")).toBe("Online");
    expect(text(".pane-empty-state-title")).toBe("Ready to sell");
  });

  it("without a tenant row the title is the product's name, and the till without a name shows its id", async () => {
    show({ terminalName: null }, [["FROM tenants", () => []]]);
    await settle();
    expect(text(".till-identity-title")).toBe("Quorvel Till");
    expect(text(".till-identity-sub")).toBe("Zawadi Njoroge · cashier · till-0a0a0001");
  });

  it("the pending count shows from 2 s after opening, every 2 s, and goes after a failed count", async () => {
    vi.useFakeTimers();
    pending = () => [{ c: 3 }];
    show();
    await settle();
    expect(document.querySelector(".sync-count")).toBeNull();
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(text(".status-pill")).toBe("Online· 3 pending");
    pending = () => {
      throw new Error("SQLite: no such table: ot_crud");
    };
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(document.querySelector(".sync-count")).toBeNull();
    pending = () => [{ c: 0 }];
    await act(async () => void vi.advanceTimersByTime(2000));
    expect(document.querySelector(".sync-count")).toBeNull();
    expect(calls.filter((c) => c.sql === "SELECT COUNT(*) as c FROM ot_crud")).toHaveLength(3);
  });

  it("today's figures are read at once, every 5 s, and afresh for another store; unpaid credit shows its amount", async () => {
    vi.useFakeTimers();
    const { rerender } = show({}, [["payment_status = 'pending'", () => [{ total: 900, cnt: 2 }]]]);
    await settle();
    expect(text(".today-stat-credit")).toBe("Unpaid credit2 · 900.00");
    const reads = () => calls.filter((c) => c.sql.includes("synced_at >= ?")).map((c) => c.params[1]);
    expect(reads()).toEqual([1]);
    await act(async () => void vi.advanceTimersByTime(4999));
    expect(reads()).toEqual([1]);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(reads()).toEqual([1, 1]);
    rerender({ activeStoreId: 2 });
    await settle();
    expect(reads()).toEqual([1, 1, 2]);
    // The timer starts again from the change.
    await act(async () => void vi.advanceTimersByTime(4999));
    expect(reads()).toEqual([1, 1, 2]);
    await act(async () => void vi.advanceTimersByTime(1));
    expect(reads()).toEqual([1, 1, 2, 2]);
  });

  it("follows the webview's online state", async () => {
    show();
    const online = vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    act(() => void window.dispatchEvent(new Event("offline")));
    expect(document.querySelector(".status-pill")!.className).toBe("status-pill offline");
    expect(text(".status-pill")).toBe("Offline");
    online.mockReturnValue(true);
    act(() => void window.dispatchEvent(new Event("online")));
    expect(text(".status-pill")).toBe("Online");
  });

  it("without a store: no voids nor sale finder, no figures read, and the search asks for a branch", async () => {
    show({ activeStoreId: null, canSelectStore: true });
    await settle();
    expect(screen.queryByRole("button", { name: "Void / refund" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Find a sale" })).toBeNull();
    expect(screen.getByRole("button", { name: "Held sales" })).toBeTruthy();
    expect(calls.filter((c) => c.sql.includes("FROM orders"))).toEqual([]);
    expect(text(".today-stat-value")).toBe("0.00");
    expect(text(".pane-empty-state-title")).toBe("Select a branch to start selling");
  });
});

describe("the automatic store choice", () => {
  const one: Rule = ["FROM stores", () => [{ id: "3", name: "Kibanda cha Pendo Soko" }]];
  const noStore = { activeStoreId: null, canSelectStore: true };

  it.each<[string, Partial<TillScreenProps>, Rule[], Id[]]>([
    ["one store, none chosen, free to choose", noStore, [one], [3]],
    ["two stores", noStore, [], []],
    ["a store already chosen", { ...noStore, activeStoreId: 3 }, [one], []],
    ["a user with a fixed store", { activeStoreId: null, canSelectStore: false }, [one], []],
  ])("%s", async (_what, props, extra, switched) => {
    const { props: given } = show(props, extra);
    await settle();
    expect(vi.mocked(given.onSwitchStore).mock.calls.map(([id]) => id)).toEqual(switched);
  });

  it("waits for the tenant and stores that synchronisation brings after the screen opened", async () => {
    let tenants: Row[] = [];
    let stores: Row[] = [];
    const { props, changed, watchers, unmount } = show(noStore, [
      ["FROM tenants", () => tenants],
      ["FROM stores", () => stores],
    ]);
    await settle();
    expect(text(".till-identity-title")).toBe("Quorvel Till");
    tenants = [{ name: "Kibanda cha Pendo", receipt_header: null, receipt_footer: null }];
    stores = [{ id: "3", name: "Kibanda cha Pendo Soko" }];
    const reads = () => calls.filter((c) => c.sql.includes("FROM stores")).length;
    act(() => changed("products", "stock_movements"));
    await settle();
    expect(reads()).toBe(1);
    act(() => changed("tenants", "stores"));
    await settle();
    expect(reads()).toBe(2);
    expect(text(".till-identity-title")).toBe("Kibanda cha Pendo");
    expect(vi.mocked(props.onSwitchStore).mock.calls).toEqual([[3]]);
    unmount();
    expect(watchers.size).toBe(0);
  });

  it("is tried only once, and a failure says which store", async () => {
    const onSwitchStore = vi.fn(async () => {
      throw new Error("Ostrel token fetch failed (HTTP 403)");
    });
    const { rerender } = show({ ...noStore, onSwitchStore }, [one]);
    await settle();
    expect(toasts()).toEqual(["Couldn't connect to Kibanda cha Pendo Soko: Ostrel token fetch failed (HTTP 403)"]);
    rerender({ ...noStore, onSwitchStore, switchingStore: true });
    rerender({ ...noStore, onSwitchStore, canSelectStore: false });
    rerender({ ...noStore, onSwitchStore });
    await settle();
    expect(onSwitchStore).toHaveBeenCalledTimes(1);
  });
});

describe("the sale", () => {
  const line = () =>
    [...document.querySelectorAll(".cart-line")].map(
      (l) =>
        l.querySelector(".cart-line-name")!.textContent +
        " " +
        l.querySelector(".qty-value")!.textContent +
        " " +
        l.querySelector(".cart-line-total")!.textContent,
    );
  const totals = () => [...document.querySelectorAll(".totals-row")].map((r) => r.textContent);

  it("is built from the search: adds, steppers, the discount clamp, the totals", async () => {
    show();
    await settle();
    await typeSearch("soda");
    fireEvent.keyDown(screen.getByPlaceholderText("Scan barcode or search by name/SKU..."), { key: "Enter" });
    expect((screen.getByPlaceholderText("Scan barcode or search by name/SKU...") as HTMLInputElement).value).toBe("");
    await typeSearch("sugar");
    fireEvent.click(screen.getByText("Sugar Loose (kg)"));
    expect(text(".cart-count")).toBe("2 items");
    expect(line()).toEqual(["Soda Cola 500ml 1 70.00", "Sugar Loose (kg) 1 190.00"]);
    // Only the soda has a discount limit.
    expect(document.querySelectorAll(".cart-line-discount")).toHaveLength(1);
    expect(text(".cart-line-discount")).toBe("Discount(max 7.00)");
    fireEvent.click(screen.getAllByRole("button", { name: "Increase quantity" })[0]);
    const discount = () => screen.getByPlaceholderText("0.00") as HTMLInputElement;
    fireEvent.change(discount(), { target: { value: "20" } });
    expect(toasts()).toEqual(["Max discount for Soda Cola 500ml is 14.00"]);
    expect(discount().value).toBe("14");
    expect(line()).toEqual(["Soda Cola 500ml 2 126.00", "Sugar Loose (kg) 1 190.00"]);
    // 126 at 16 %: net 108.62, tax 17.38; the sugar is zero-rated.
    expect(totals()).toEqual(["Tax17.38", "Discount-14.00", "Total316.00"]);
    fireEvent.change(discount(), { target: { value: "-3" } });
    expect(discount().value).toBe("");
    expect(totals()).toEqual(["Tax19.31", "Total330.00"]);
    // A stock of 2.5: the third unit is refused, the line keeps 2.
    fireEvent.click(screen.getAllByRole("button", { name: "Increase quantity" })[1]);
    fireEvent.click(screen.getAllByRole("button", { name: "Increase quantity" })[1]);
    expect(toasts().at(-1)).toBe("Only 2.5 Sugar Loose (kg) left in stock");
    expect(line()[1]).toBe("Sugar Loose (kg) 2 380.00");
    const decrease = (k: number) => fireEvent.click(screen.getAllByRole("button", { name: "Decrease quantity" })[k]);
    decrease(1);
    decrease(1);
    expect(line()).toEqual(["Soda Cola 500ml 2 140.00"]);
    decrease(0);
    decrease(0);
    expect(line()).toEqual([]);
    expect(text(".cart-count")).toBe("0 items");
    expect(text(".cart-empty")).toBe("Cart is empty - search or scan a product to get started.");
  });

  it("a scanner's keys find the search box after a press on a card or a stepper; a discount being typed keeps the focus", async () => {
    show();
    await settle();
    const box = screen.getByPlaceholderText("Scan barcode or search by name/SKU...") as HTMLInputElement;
    await typeSearch("soda");
    // Each press leaves the focus on the document, as WebKit does with a pressed button.
    box.blur();
    fireEvent.click(screen.getByText("Soda Cola 500ml"));
    expect(document.activeElement).toBe(box);
    for (const stepper of ["Increase quantity", "Decrease quantity"]) {
      box.blur();
      fireEvent.click(screen.getByRole("button", { name: stepper }));
      expect(document.activeElement).toBe(box);
    }
    const discount = screen.getByPlaceholderText("0.00") as HTMLInputElement;
    discount.focus();
    fireEvent.change(discount, { target: { value: "3" } });
    fireEvent.change(discount, { target: { value: "3.5" } });
    expect([document.activeElement, discount.value, line()]).toEqual([discount, "3.5", ["Soda Cola 500ml 1 66.50"]]);
  });

  it("a change of store empties the cart and forgets the customer, but keeps the tender", async () => {
    const { rerender } = show();
    await settle();
    await typeSearch("soda");
    fireEvent.click(screen.getByText("Soda Cola 500ml"));
    fireEvent.click(screen.getByRole("button", { name: "Credit" }));
    expect(
      within(screen.getByRole("group", { name: "Tender type" }))
        .getAllByRole("button")
        .map((b) => b.getAttribute("aria-pressed")),
    ).toEqual(["false", "false", "true"]);
    fireEvent.change(screen.getByPlaceholderText("Search customer by name or phone..."), { target: { value: "wan" } });
    await settle();
    fireEvent.click(screen.getByText("Wanjiru Kamau (0712345000)"));
    // The customer stays chosen under another tender, and shows again under credit.
    fireEvent.click(screen.getByRole("button", { name: "Cash" }));
    expect(document.querySelector(".customer-picker-selected")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Credit" }));
    expect(text(".customer-picker-selected strong")).toBe("Wanjiru Kamau");
    await typeSearch("sug");
    rerender({ activeStoreId: 2 });
    await settle();
    expect(text(".cart-count")).toBe("0 items");
    expect((screen.getByPlaceholderText("Scan barcode or search by name/SKU...") as HTMLInputElement).value).toBe("");
    expect(screen.getByRole("button", { name: "Credit" }).getAttribute("aria-pressed")).toBe("true");
    expect(document.querySelector(".customer-picker-selected")).toBeNull();
    expect(screen.getByPlaceholderText("Search customer by name or phone...")).toBeTruthy();
  });

  it("the customer picker needs a tenant", async () => {
    show({ user: { ...USER, tenant: null } });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Credit" }));
    expect(document.querySelector(".customer-picker")).toBeNull();
  });
});

describe("dialogs and drawers", () => {
  it("log out asks first: cancel keeps the screen, confirm logs out", async () => {
    const { props } = show();
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    const dialog = screen.getByRole("alertdialog", { name: "Log out?" });
    expect(within(dialog).getByText("You'll need to log back in to keep selling on this terminal.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(props.onDisconnect).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    // A click beside the box cancels too.
    fireEvent.click(document.querySelector(".confirm-overlay")!);
    expect(screen.queryByRole("alertdialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Log out" }));
    expect(within(document.body).queryByRole("alertdialog")).toBeNull();
    expect(props.onDisconnect).toHaveBeenCalledTimes(1);
  });

  it("terminal settings: the name starts as the till's, Save needs a name and says so", async () => {
    const { props } = show();
    fireEvent.click(screen.getByRole("button", { name: "Terminal settings" }));
    const drawer = screen.getByRole("dialog", { name: "Terminal settings" });
    const field = within(drawer).getByLabelText("Till name") as HTMLInputElement;
    expect(field.value).toBe("Front Counter");
    fireEvent.change(field, { target: { value: "   " } });
    expect(
      within(drawer.querySelector<HTMLElement>(".terminal-name-form")!)
        .getByRole("button", { name: "Save" })
        .hasAttribute("disabled"),
    ).toBe(true);
    fireEvent.change(field, { target: { value: " Back Counter " } });
    fireEvent.click(
      within(drawer.querySelector<HTMLElement>(".terminal-name-form")!).getByRole("button", { name: "Save" }),
    );
    expect(props.onRenameTerminal).toHaveBeenCalledWith(" Back Counter ");
    expect(toasts()).toEqual(["Till name updated"]);
    // Closed and opened again, the field starts from the till's name once more.
    fireEvent.click(within(drawer).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Terminal settings" }));
    expect((within(screen.getByRole("dialog")).getByLabelText("Till name") as HTMLInputElement).value).toBe(
      "Front Counter",
    );
    // A click on the panel stays in it; one beside it closes the drawer.
    fireEvent.click(document.querySelector(".drawer-panel")!);
    expect(screen.getByRole("dialog")).toBeTruthy();
    fireEvent.click(document.querySelector(".drawer-overlay")!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("selling, the shift and held sales", () => {
  let http: FakeHttp;
  afterEach(() => http.uninstall());
  const shiftFound = (docs: unknown[]) => (http = installFakeHttp({ status: 200, body: JSON.stringify({ docs }) }));
  const complete = () =>
    screen.getByRole("button", {
      name: /^(Complete sale|Open a shift to sell|Select a customer|Completing\.\.\.)$/,
    }) as HTMLButtonElement;
  const hold = () => screen.getByRole("button", { name: "Hold sale" }) as HTMLButtonElement;
  const cartNames = () => [...document.querySelectorAll(".cart-line-name")].map((n) => n.textContent);
  const addByName = async (text: string, name: string) => {
    await typeSearch(text);
    fireEvent.click(screen.getByText(name));
  };

  // The held-sales table kept in memory, as the statements would leave it.
  function heldTable() {
    const rows: Row[] = [];
    const rule: Rule = [
      "local_held_sales",
      (params) => {
        const sql = calls.at(-1)!.sql;
        if (sql.startsWith("INSERT"))
          rows.push({ id: String(params[0]), created_at: String(params[1]), cart_json: String(params[2]) });
        if (sql.startsWith("DELETE")) {
          const at = rows.findIndex((r) => r.id === params[0]);
          if (at < 0) return { changes: 0 };
          rows.splice(at, 1);
          return { changes: 1 };
        }
        if (sql.startsWith("SELECT"))
          return [...rows].sort((a, b) => (String(a.created_at) < String(b.created_at) ? 1 : -1));
        return [];
      },
    ];
    return { rows, rule };
  }

  it("a shift lookup that failed offline is made again once synchronisation is connected, and selling can start", async () => {
    http = installFakeHttp(
      { status: OFFLINE, body: "error sending request for url (http://127.0.0.1:3011/api/shifts)" },
      { status: 200, body: JSON.stringify({ docs: [{ id: "31", openingFloat: 250.5 }] }) },
    );
    const { status } = show();
    act(() => status(false));
    await settle();
    expect(text(".shift-lookup-failed .shift-message")).toBe(
      "Couldn't check shift status: error sending request for url (http://127.0.0.1:3011/api/shifts)",
    );
    await act(async () => status(true));
    await settle();
    expect(text(".shift-status")).toBe("Shift open (float 250.50)");
    await addByName("soda", "Soda Cola 500ml");
    expect(complete().textContent).toBe("Complete sale");
  });

  it("without an open shift nothing can be sold, and with an empty cart nothing can be pressed", async () => {
    shiftFound([]);
    show();
    await settle();
    expect([complete().textContent, complete().disabled, hold().disabled]).toEqual([
      "Open a shift to sell",
      true,
      true,
    ]);
    await addByName("soda", "Soda Cola 500ml");
    expect([complete().textContent, complete().disabled, hold().disabled]).toEqual([
      "Open a shift to sell",
      true,
      false,
    ]);
    expect(screen.getByRole("button", { name: "Open shift" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    expect(screen.getByRole("alertdialog", { name: "Log out?" })).toBeTruthy();
  });

  it("with the shift found: the sale is written, announced, its receipt tried, the cart emptied and the figures read again", async () => {
    shiftFound([{ id: "31", openingFloat: 250.5 }]);
    show();
    await settle();
    await addByName("soda", "Soda Cola 500ml");
    fireEvent.click(screen.getByRole("button", { name: "Credit" }));
    expect([complete().textContent, complete().disabled]).toEqual(["Select a customer", true]);
    fireEvent.click(screen.getByRole("button", { name: "Cash" }));
    const figures = calls.filter((c) => c.sql.includes("synced_at >= ?")).length;
    fireEvent.click(complete());
    expect(complete().textContent).toBe("Completing...");
    await settle();
    const written = calls
      .map((c) => c.sql.split("\n")[0])
      .filter((sql) => /^(BEGIN|INSERT INTO orders|COMMIT|ROLLBACK)/.test(sql));
    expect(written).toEqual([
      "BEGIN IMMEDIATE",
      "INSERT INTO orders",
      "INSERT INTO orders_line_items (id, _parent_id, _order, product_id, variant, quantity, unit_price, discount)",
      "COMMIT",
    ]);
    const order = calls.find((c) => c.sql.startsWith("INSERT INTO orders\n"))!;
    expect(order.params.slice(1, 12)).toEqual([
      1,
      1,
      "till-0a0a0001",
      "Front Counter",
      7,
      null,
      9.66,
      0,
      70,
      "cash",
      "paid",
    ]);
    expect(toasts()).toEqual(["Sale completed - Cash 70.00", "Receipt print failed: No printer configured"]);
    expect(cartNames()).toEqual([]);
    expect(complete().textContent).toBe("Complete sale");
    expect(calls.filter((c) => c.sql.includes("synced_at >= ?")).length).toBe(figures + 1);
    // The shift blocks log-out.
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    const blocked = screen.getByRole("alertdialog", { name: "Close your shift first" });
    expect(
      within(blocked)
        .getAllByRole("button")
        .map((b) => b.textContent),
    ).toEqual(["Got it"]);
  });

  it("a failed sale keeps the cart and the customer for another try", async () => {
    shiftFound([{ id: "31", openingFloat: 0 }]);
    show({}, [
      [
        "INSERT INTO orders_line_items",
        () => {
          throw new Error("SQLite: database or disk is full");
        },
      ],
    ]);
    await settle();
    await addByName("soda", "Soda Cola 500ml");
    fireEvent.click(screen.getByRole("button", { name: "Credit" }));
    fireEvent.change(screen.getByPlaceholderText("Search customer by name or phone..."), { target: { value: "wan" } });
    await settle();
    fireEvent.click(screen.getByText("Wanjiru Kamau (0712345000)"));
    fireEvent.click(complete());
    await settle();
    expect(calls.at(-1)!.sql).toBe("ROLLBACK");
    expect(toasts()).toEqual(["Error completing sale: SQLite: database or disk is full"]);
    expect(cartNames()).toEqual(["Soda Cola 500ml"]);
    expect(text(".customer-picker-selected strong")).toBe("Wanjiru Kamau");
    expect(complete().disabled).toBe(false);
  });

  it("hold parks the cart; resume with lines on screen swaps the two carts", async () => {
    shiftFound([]);
    const table = heldTable();
    show({}, [table.rule]);
    await settle();
    expect(calls.filter((c) => c.sql.startsWith("CREATE TABLE IF NOT EXISTS local_held_sales"))).toHaveLength(1);
    await addByName("soda", "Soda Cola 500ml");
    fireEvent.click(hold());
    expect(hold().disabled).toBe(true);
    await settle();
    expect(toasts()).toEqual(["Sale held"]);
    expect(cartNames()).toEqual([]);
    expect(text(".quick-action-btn .badge-count")).toBe("1");

    await addByName("sugar", "Sugar Loose (kg)");
    fireEvent.click(screen.getByRole("button", { name: /^Held sales/ }));
    const drawer = screen.getByRole("dialog", { name: "Held sales" });
    expect(within(drawer).getAllByRole("listitem")).toHaveLength(1);
    fireEvent.click(within(drawer).getByRole("button", { name: "Resume" }));
    // The drawer closes at once; the cart changes once the transaction has committed.
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(cartNames()).toEqual(["Sugar Loose (kg)"]);
    await settle();
    expect(cartNames()).toEqual(["Soda Cola 500ml"]);
    expect(toasts().at(-1)).toBe("Sale resumed");
    expect(
      table.rows.map((r) => JSON.parse(String(r.cart_json)).map((l: { product: { name: string } }) => l.product.name)),
    ).toEqual([["Sugar Loose (kg)"]]);
    expect(text(".quick-action-btn .badge-count")).toBe("1");
    expect(calls.filter((c) => c.sql.startsWith("CREATE TABLE"))).toHaveLength(1);
  });

  it("of held-sale listings that overlap, the one started last is shown, whichever answers last", async () => {
    shiftFound([]);
    const table = heldTable();
    const answers: (() => Promise<void>)[] = [];
    const listing: Rule = [
      "SELECT id, created_at, cart_json FROM local_held_sales",
      () =>
        new Promise<Row[]>((resolve) => {
          const rows = [...table.rows];
          answers.push(() => act(async () => resolve(rows)));
        }),
    ];
    show({}, [listing, table.rule]);
    await settle();
    await addByName("soda", "Soda Cola 500ml");
    fireEvent.click(hold());
    await settle();
    expect([answers.length, toasts()]).toEqual([2, ["Sale held"]]);
    await answers[1]();
    expect(text(".quick-action-btn .badge-count")).toBe("1");
    // The listing of the screen's opening, from before the hold, comes too late to count.
    await answers[0]();
    expect(text(".quick-action-btn .badge-count")).toBe("1");
  });

  it("a sale and a hold never overlap: each one's buttons wait for the other", async () => {
    shiftFound([{ id: "31", openingFloat: 0 }]);
    const table = heldTable();
    const gates: (() => void)[] = [];
    const later = <T,>(value: T) => new Promise<T>((resolve) => gates.push(() => resolve(value)));
    show({}, [
      ["INSERT INTO orders\n", () => later({ changes: 1 })],
      ["INSERT INTO local_held_sales", (params) => later(table.rule[1](params) as { changes: number })],
      table.rule,
    ]);
    await settle();
    await addByName("soda", "Soda Cola 500ml");
    fireEvent.click(complete());
    await settle();
    expect([complete().textContent, hold().disabled]).toEqual(["Completing...", true]);
    fireEvent.click(hold());
    await act(async () => gates.shift()!());
    expect(table.rows).toEqual([]);
    expect(cartNames()).toEqual([]);

    await addByName("sugar", "Sugar Loose (kg)");
    fireEvent.click(hold());
    await settle();
    expect([complete().textContent, complete().disabled]).toEqual(["Complete sale", true]);
    fireEvent.click(complete());
    await act(async () => gates.shift()!());
    expect(table.rows).toHaveLength(1);
    expect(calls.filter((c) => c.sql.startsWith("INSERT INTO orders\n"))).toHaveLength(1);
    expect(toasts()).toEqual([
      "Sale completed - Cash 70.00",
      "Receipt print failed: No printer configured",
      "Sale held",
    ]);
  });

  it("a hold that fails keeps the cart and says why", async () => {
    shiftFound([]);
    show({}, [
      [
        "INSERT INTO local_held_sales",
        () => {
          throw new Error("SQLite: database is locked");
        },
      ],
    ]);
    await settle();
    await addByName("soda", "Soda Cola 500ml");
    fireEvent.click(hold());
    await settle();
    expect(toasts()).toEqual(["Couldn't hold sale: SQLite: database is locked"]);
    expect(cartNames()).toEqual(["Soda Cola 500ml"]);
    expect(document.querySelector(".badge-count")).toBeNull();
  });

  // The writer taken by another connection (a download's long checkpoint, say) until the test lets
  // go: a sale's transaction, a hold's insert and a resume's transaction wait for it.
  function holdWriter(db: TillDatabase) {
    let letGo!: () => void;
    const free = new Promise<void>((resolve) => (letGo = resolve));
    const { execute, writeTransaction } = db;
    db.execute = async (sql, params) => {
      await free;
      return execute(sql, params);
    };
    db.writeTransaction = async <T,>(fn: (tx: Statements) => Promise<T>) => {
      await free;
      return writeTransaction(fn);
    };
    return async () => {
      await act(async () => letGo());
      await settle();
    };
  }

  describe("while a write waits for the writer, the cart stands still and a scan waits for the next sale", () => {
    const products: Rule = [
      "FROM products p",
      ([, , like]) =>
        [
          product("1", "Soda Cola 500ml", { sell_price: 70 }),
          product("2", "Sugar Loose (kg)", { sell_price: 190, max_discount_percent: null, tax_rate: 0 }),
          product("3", "Thermos Flask 1L", { sell_price: 850, max_discount_percent: null, stock_on_hand: 2 }),
        ].filter((p) => String(p.name).toLowerCase().includes(String(like).slice(1, -1).toLowerCase())),
    ];
    // A line as the screen prints it, from what a receipt or a held cart carries.
    const printed = (name: string, quantity: number, amount: number) => `${name} ${quantity} ${formatAmount(amount)}`;
    const heldLines = (cartJson: unknown) =>
      (
        JSON.parse(String(cartJson)) as {
          product: { name: string; sell_price: number };
          quantity: number;
          discountAmount: number;
        }[]
      ).map((l) => printed(l.product.name, l.quantity, l.quantity * l.product.sell_price - l.discountAmount));
    const box = () => screen.getByPlaceholderText("Scan barcode or search by name/SKU...") as HTMLInputElement;
    const line = () =>
      [...document.querySelectorAll(".cart-line")].map((l) =>
        [".cart-line-name", ".qty-value", ".cart-line-total"].map((css) => l.querySelector(css)!.textContent).join(" "),
      );
    const total = () => text(".totals-row.total");
    const lockable = () =>
      [...document.querySelectorAll<HTMLButtonElement | HTMLInputElement>(".cart-line button, .cart-line input")].map(
        (control) => control.disabled,
      );

    it.each<{
      write: string;
      start: () => void;
      // The lines as stored (and printed), in the screen's words; and the announcement.
      stored: (rows: Row[]) => string[];
      toast: string;
      next: string[];
    }>([
      {
        write: "a sale being completed",
        start: () => fireEvent.click(complete()),
        stored: () => {
          const receipts = http.calls.filter((c) => c.command === "print_receipt").map((c) => c.args);
          expect(receipts).toHaveLength(1);
          const [receipt] = receipts as {
            lines: { name: string; quantity: number; lineTotal: number }[];
            total: number;
          }[];
          const order = calls.find((c) => c.sql.startsWith("INSERT INTO orders\n"))!;
          expect([order.params[9], receipt.total]).toEqual([65, 65]);
          const items = calls.filter((c) => c.sql.startsWith("INSERT INTO orders_line_items"));
          expect(items.map((c) => c.params.slice(3))).toEqual([[1, 1, 70, 5]]);
          return receipt.lines.map((l) => printed(l.name, l.quantity, l.lineTotal));
        },
        toast: "Sale completed - Cash 65.00",
        next: ["Sugar Loose (kg)"],
      },
      {
        write: "a sale being held",
        start: () => fireEvent.click(hold()),
        stored: (rows) => rows.filter((r) => r.id !== "held-thermos").flatMap((r) => heldLines(r.cart_json)),
        toast: "Sale held",
        next: ["Sugar Loose (kg)"],
      },
      {
        write: "a held sale being resumed, the lines on screen held in its place",
        start: () => {
          fireEvent.click(screen.getByRole("button", { name: /^Held sales/ }));
          fireEvent.click(
            within(screen.getByRole("dialog", { name: "Held sales" })).getByRole("button", { name: "Resume" }),
          );
        },
        stored: (rows) => rows.filter((r) => r.id !== "held-thermos").flatMap((r) => heldLines(r.cart_json)),
        toast: "Sale resumed",
        next: ["Thermos Flask 1L", "Sugar Loose (kg)"],
      },
    ])("$write", async ({ start, stored, toast, next }) => {
      shiftFound([{ id: "31", openingFloat: 0 }]);
      localStorage.clear();
      savePrinterConfig("192.168.1.50", 9100);
      const table = heldTable();
      table.rows.push({
        id: "held-thermos",
        created_at: "2025-03-01T06:00:00.000Z",
        cart_json: JSON.stringify([
          { product: product("3", "Thermos Flask 1L", { sell_price: 850 }), quantity: 1, discountAmount: 0 },
        ]),
      });
      const { props } = show({}, [products, table.rule]);
      await settle();
      await addByName("soda", "Soda Cola 500ml");
      fireEvent.change(screen.getByPlaceholderText("0.00"), { target: { value: "5" } });
      const onScreen = line();
      expect([onScreen, total()]).toEqual([["Soda Cola 500ml 1 65.00"], "Total65.00"]);

      const letGo = holdWriter(props.database!);
      start();
      await settle();
      expect(lockable()).toEqual([true, true, true]);
      fireEvent.click(screen.getByRole("button", { name: "Increase quantity" }));
      fireEvent.change(screen.getByPlaceholderText("0.00"), { target: { value: "7" } });
      await typeSearch("sugar");
      const card = screen.getByText("Sugar Loose (kg)").closest("button")!;
      expect(card.disabled).toBe(true);
      fireEvent.click(card);
      fireEvent.keyDown(box(), { key: "Enter" });
      // The scan is taken: the box is ready for the next one.
      expect(box().value).toBe("");
      expect([line(), total()]).toEqual([onScreen, "Total65.00"]);
      // The cashier's press left the focus on the document, as WebKit does.
      box().blur();

      await letGo();
      expect(stored(table.rows)).toEqual(onScreen);
      expect(toasts()).toEqual([toast]);
      expect(cartNames()).toEqual(next);
      expect(lockable().every((disabled) => !disabled)).toBe(true);
      expect(document.activeElement).toBe(box());
    });
  });
});

describe("the switchers", () => {
  let till: FakeTill;
  const json = (value: unknown) => ({ status: 200, body: JSON.stringify(value) });
  const CASHIERS: UserRow[] = [
    {
      id: "3",
      phone: "0711000203",
      name: "Kiprono Lagat",
      role: "cashier",
      pin_hash: hashOf("2222"),
      status: "active",
    },
  ];
  beforeEach(() => {
    localStorage.clear();
    till = installFakeTill();
  });
  afterEach(() => till.uninstall());
  const shiftQueries = () =>
    till.sent
      .filter((s) => s.url.includes("/api/shifts?"))
      .map((s) => new URL(s.url).searchParams.get("where[cashier][equals]"));

  it("a cashier switch names the new cashier, looks up their shift and sells under their id; the user on top stays", async () => {
    till.reply(json({ docs: [] }), json({ docs: [{ id: "40", openingFloat: 0 }] }));
    show({}, usersRules(CASHIERS));
    await settle();
    expect(text(".cashier-switcher > span")).toBe("Cashier: Zawadi Njoroge");
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    fireEvent.change(screen.getByPlaceholderText("Phone number"), { target: { value: "0711000203" } });
    fireEvent.change(screen.getByPlaceholderText("PIN"), { target: { value: "2222" } });
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Confirm" })));
    await settle();
    expect(text(".cashier-switcher > span")).toBe("Cashier: Kiprono Lagat");
    expect(text(".till-identity-sub")).toBe("Zawadi Njoroge · cashier · Front Counter");
    expect(shiftQueries()).toEqual(["7", "3"]);
    await typeSearch("soda");
    fireEvent.click(screen.getByText("Soda Cola 500ml"));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Complete sale" })));
    expect(calls.find((c) => c.sql.startsWith("INSERT INTO orders\n"))!.params[5]).toBe("3");
  });

  it("with a shift open neither switcher opens: the dialog asks for the shift to be closed", async () => {
    till.reply(json({ docs: [{ id: "40", openingFloat: 0 }] }));
    show({ canSelectStore: true });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    expect(screen.getByRole("alertdialog", { name: "Close your shift first" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Got it" }));
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Kilele" }));
    expect(screen.getByRole("alertdialog", { name: "Close your shift first" })).toBeTruthy();
    expect(document.querySelector(".cashier-switch-form, .branch-switcher-menu")).toBeNull();
  });

  it("while a shift opens or closes, Switch, the branch button and Log out wait, and work again after", async () => {
    const gates: (() => void)[] = [];
    const held = (reply: { status: number; body: string }) => ({
      ...reply,
      after: new Promise<void>((resolve) => gates.push(resolve)),
    });
    const shift = { id: "40", openingFloat: 0 };
    till.reply(
      json({ docs: [] }),
      held(json({ doc: shift })),
      held(json({ doc: { ...shift, status: "closed", expectedCash: 0, variance: 0 } })),
    );
    show({ canSelectStore: true });
    await settle();
    const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
    const waiting = () => ["Switch", "Nyota Duka Kilele", "Log out"].map((name) => button(name).disabled);
    expect(waiting()).toEqual([false, false, false]);

    fireEvent.click(button("Open shift"));
    expect(waiting()).toEqual([true, true, true]);
    await act(async () => gates.shift()!());
    expect(waiting()).toEqual([false, false, false]);
    fireEvent.click(button("Log out"));
    expect(screen.getByRole("alertdialog", { name: "Close your shift first" })).toBeTruthy();
    fireEvent.click(button("Got it"));

    fireEvent.click(button("Close shift"));
    expect(waiting()).toEqual([true, true, true]);
    await act(async () => gates.shift()!());
    expect(waiting()).toEqual([false, false, false]);
    fireEvent.click(button("Switch"));
    expect(document.querySelector(".cashier-switch-form")).not.toBeNull();
  });

  it("a store switch that fails says why; choosing the active store asks for nothing", async () => {
    till.reply(json({ docs: [] }));
    const onSwitchStore = vi.fn(async (id: Id) => {
      throw new Error(`Ostrel token fetch failed (HTTP 403) for ${id}`);
    });
    show({ canSelectStore: true, onSwitchStore });
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Kilele" }));
    fireEvent.click(screen.getAllByRole("button", { name: "Nyota Duka Kilele" })[1]);
    expect(onSwitchStore).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Kilele" }));
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Mto" })));
    expect(toasts()).toEqual(["Couldn't switch store: Ostrel token fetch failed (HTTP 403) for 2"]);
  });
});
