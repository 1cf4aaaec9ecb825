// @vitest-environment happy-dom
// The shift panel against a scripted back end: the lookup and what a failed one leaves, opening with
// a float, closing with the cash counted, and stale answers.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ToastProvider } from "../../components/Toasts";
import type { ShiftRecord } from "../../lib/types";
import { installFakeHttp, OFFLINE, type FakeHttp, type Reply } from "../../testing/fakeHttp";
import { ShiftPanel, type ShiftPanelProps } from "./ShiftPanel";

let http: FakeHttp | undefined;
afterEach(() => {
  cleanup();
  http?.uninstall();
});

const json = (status: number, value: unknown): Reply => ({ status, body: JSON.stringify(value) });
const NONE = json(200, { docs: [], totalDocs: 0 });
const OPEN = { id: "31", openingFloat: 250.5, status: "open" };

function show(replies: Reply[], props: Partial<ShiftPanelProps> = {}) {
  http = installFakeHttp(...replies);
  const onShiftChange = vi.fn<(shift: ShiftRecord | null) => void>();
  const onBusyChange = vi.fn<(busy: boolean) => void>();
  const all: ShiftPanelProps = {
    payloadToken: "jwt-1",
    tenantId: 1,
    storeId: 2,
    terminalId: "till-0c0c0c0c",
    cashierId: 7,
    onShiftChange,
    onBusyChange,
    syncConnected: true,
    ...props,
  };
  const view = render(
    <ToastProvider>
      <ShiftPanel {...all} />
    </ToastProvider>,
  );
  const rerender = (next: Partial<ShiftPanelProps>) =>
    view.rerender(
      <ToastProvider>
        <ShiftPanel {...all} {...next} />
      </ToastProvider>,
    );
  return { onShiftChange, onBusyChange, rerender, unmount: view.unmount, sent: http.sent };
}

// A reply that comes when the test says.
function held(reply: Reply) {
  let answer!: () => void;
  const after = new Promise<void>((resolve) => (answer = resolve));
  return { reply: { ...reply, after }, answer: () => act(async () => answer()) };
}

const settle = () => act(async () => {});
const panel = () => document.querySelector(".shift-panel")!;
const toasts = () => [...document.querySelectorAll(".toast-item")].map((t) => t.textContent);
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const bodies = (sent: FakeHttp["sent"]) =>
  sent.filter((s) => s.method !== "GET").map((s) => `${s.method} ${s.url.replace(/^.*\/api/, "/api")} ${s.body}`);

describe("the lookup", () => {
  it("checks first, then offers the opening form when this cashier has no open shift here", async () => {
    const { onShiftChange, sent } = show([NONE]);
    expect(panel().className).toBe("shift-panel shift-checking");
    expect(panel().textContent).toBe("Checking shift status...");
    await settle();
    expect(field("Opening float").value).toBe("0");
    expect(screen.getByRole("button", { name: "Open shift" })).toBeTruthy();
    expect(onShiftChange.mock.calls).toEqual([[null]]);
    expect(sent.map((s) => s.url.replace(/^.*\/api/, "/api"))).toEqual([
      "/api/shifts?where%5Bterminal%5D%5Bequals%5D=till-0c0c0c0c&where%5Bcashier%5D%5Bequals%5D=7&where%5Bstatus%5D%5Bequals%5D=open&limit=1",
    ]);
  });

  it("a shift found is reported and shown with its float", async () => {
    const { onShiftChange } = show([json(200, { docs: [OPEN] })]);
    await settle();
    expect(document.querySelector(".shift-close-form .shift-status")!.textContent).toBe("Shift open (float 250.50)");
    expect(field("Cash counted").value).toBe("0");
    expect(onShiftChange.mock.calls).toEqual([[OPEN]]);
  });

  it.each<[string, Reply, string]>([
    [
      "an error status",
      json(500, { errors: [{ message: "Something went wrong" }] }),
      "Couldn't check shift status: Something went wrong",
    ],
    [
      "a status without a message",
      { status: 502, body: "<html>bad gateway</html>" },
      "Couldn't check shift status: Shift lookup failed (HTTP 502)",
    ],
    ["a shift it cannot read", json(200, { docs: [5] }), "Couldn't check shift status: Shift lookup failed (HTTP 200)"],
    [
      "no back end at all",
      { status: OFFLINE, body: "error sending request for url (http://127.0.0.1:3011/api/shifts)" },
      "Couldn't check shift status: error sending request for url (http://127.0.0.1:3011/api/shifts)",
    ],
  ])("that fails (%s) is no shift: no form until Retry finds out", async (_what, failure, text) => {
    const { onShiftChange, sent } = show([failure, json(200, { docs: [OPEN] })]);
    await settle();
    expect(document.querySelector(".shift-lookup-failed .shift-message")!.textContent).toBe(text);
    expect(document.querySelector("form")).toBeNull();
    expect(onShiftChange).not.toHaveBeenCalled();
    expect(toasts()).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(panel().textContent).toBe("Checking shift status...");
    await settle();
    expect(document.querySelector(".shift-status")!.textContent).toBe("Shift open (float 250.50)");
    expect(onShiftChange.mock.calls).toEqual([[OPEN]]);
    expect(sent).toHaveLength(2);
  });

  it("an answer for the cashier before a switch is dropped; the new cashier's stands", async () => {
    const { onShiftChange, rerender, sent } = show([json(200, { docs: [OPEN] }), NONE]);
    rerender({ cashierId: "u-9" });
    await settle();
    expect(sent.map((s) => new URL(s.url).searchParams.get("where[cashier][equals]"))).toEqual(["7", "u-9"]);
    expect(onShiftChange.mock.calls).toEqual([[null]]);
    expect(screen.getByRole("button", { name: "Open shift" })).toBeTruthy();
  });

  it.each<[string, boolean[], Reply]>([
    ["turns connected", [false, true], { status: OFFLINE, body: "error sending request" }],
    ["turns connected again", [true, false, false, true], json(500, { errors: [{ message: "Database offline" }] })],
  ])("that failed is made again by itself when synchronisation %s", async (_what, statuses, failure) => {
    const { onShiftChange, rerender, sent } = show([failure, json(200, { docs: [OPEN] })], {
      syncConnected: statuses[0],
    });
    await settle();
    for (const syncConnected of statuses.slice(1, -1)) rerender({ syncConnected });
    await settle();
    expect(sent).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
    rerender({ syncConnected: statuses.at(-1) });
    expect(panel().textContent).toBe("Checking shift status...");
    await settle();
    expect(document.querySelector(".shift-status")!.textContent).toBe("Shift open (float 250.50)");
    expect(onShiftChange.mock.calls).toEqual([[OPEN]]);
    expect(sent).toHaveLength(2);
  });

  it("that failed while synchronisation turned connected is made again at once", async () => {
    const failure = held({ status: OFFLINE, body: "error sending request" });
    const { rerender, sent } = show([failure.reply, json(200, { docs: [OPEN] })], { syncConnected: false });
    await settle();
    rerender({ syncConnected: true });
    await failure.answer();
    await settle();
    expect(document.querySelector(".shift-status")!.textContent).toBe("Shift open (float 250.50)");
    expect(sent).toHaveLength(2);
  });

  it("that did not fail is not made again when synchronisation comes back", async () => {
    const { rerender, sent } = show([NONE], { syncConnected: true });
    await settle();
    rerender({ syncConnected: false });
    rerender({ syncConnected: true });
    await settle();
    expect(sent).toHaveLength(1);
    expect(screen.getByRole("button", { name: "Open shift" })).toBeTruthy();
  });

  it("a change of store or token starts no lookup", async () => {
    const { rerender, sent } = show([NONE]);
    await settle();
    rerender({ storeId: 3, payloadToken: "jwt-2", tenantId: 4 });
    await settle();
    expect(sent).toHaveLength(1);
  });
});

describe("opening", () => {
  it.each([
    ["250.50", 250.5],
    ["", 0],
    ["-20", -20],
  ])(
    "the float %j goes out as %d; the shift is reported and the form becomes the closing one",
    async (typed, float) => {
      const opened = { id: "32", openingFloat: float, status: "open" };
      const { onShiftChange, sent } = show([NONE, json(201, { doc: opened })]);
      await settle();
      fireEvent.change(field("Opening float"), { target: { value: typed } });
      fireEvent.click(screen.getByRole("button", { name: "Open shift" }));
      expect((screen.getByRole("button", { name: "Opening..." }) as HTMLButtonElement).disabled).toBe(true);
      await settle();
      expect(bodies(sent)).toEqual([
        `POST /api/shifts {"tenant":1,"store":2,"terminal":"till-0c0c0c0c","cashier":7,"openingFloat":${float}}`,
      ]);
      expect(onShiftChange.mock.calls).toEqual([[null], [opened]]);
      expect(toasts()).toEqual(["Shift opened"]);
      expect(document.querySelector(".shift-status")!.textContent).toBe(`Shift open (float ${float.toFixed(2)})`);
    },
  );

  it.each<[string, Reply, string]>([
    ["refused", json(400, { errors: [{ message: "Shift already open" }] }), "Shift already open"],
    ["a success without its document", json(201, {}), "Failed to open shift"],
  ])("%s: the message line and a toast, and still no shift", async (_what, reply, text) => {
    const { onShiftChange } = show([NONE, reply]);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Open shift" }));
    await settle();
    expect(document.querySelector(".shift-panel > .shift-message")!.textContent).toBe(text);
    expect(toasts()).toEqual([text]);
    expect(onShiftChange.mock.calls).toEqual([[null]]);
    expect(screen.getByRole("button", { name: "Open shift" })).toBeTruthy();
  });
});

describe("an opening or closing that is out", () => {
  const opened = { id: "32", openingFloat: 0, status: "open" };

  it("is reported to the till screen as it goes out and as it ends, and when the panel goes meanwhile", async () => {
    const first = held(json(201, { doc: opened }));
    const second = held(json(200, { doc: { ...opened, status: "closed", expectedCash: 0, variance: 0 } }));
    const { onBusyChange, unmount } = show([NONE, first.reply, second.reply]);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Open shift" }));
    expect(onBusyChange.mock.calls).toEqual([[true]]);
    await first.answer();
    expect(onBusyChange.mock.calls).toEqual([[true], [false]]);
    fireEvent.click(screen.getByRole("button", { name: "Close shift" }));
    unmount();
    expect(onBusyChange.mock.calls).toEqual([[true], [false], [true], [false]]);
    await second.answer();
  });

  it.each<[string, Reply]>([
    ["a shift opened", json(201, { doc: opened })],
    ["a refusal", json(400, { errors: [{ message: "Shift already open" }] })],
  ])("answered with %s after the cashier changed is dropped: the new cashier's lookup stands", async (_what, reply) => {
    const opening = held(reply);
    const { onShiftChange, onBusyChange, rerender, sent } = show([NONE, opening.reply, NONE]);
    await settle();
    fireEvent.click(screen.getByRole("button", { name: "Open shift" }));
    await settle();
    rerender({ cashierId: "3" });
    await settle();
    await opening.answer();
    expect(sent.map((s) => `${s.method} ${new URL(s.url).searchParams.get("where[cashier][equals]") ?? ""}`)).toEqual([
      "GET 7",
      "POST ",
      "GET 3",
    ]);
    expect(onShiftChange.mock.calls).toEqual([[null], [null]]);
    expect(toasts()).toEqual([]);
    expect(document.querySelector(".shift-message")).toBeNull();
    expect((screen.getByRole("button", { name: "Open shift" }) as HTMLButtonElement).disabled).toBe(false);
    expect(onBusyChange.mock.calls).toEqual([[true], [false]]);
  });
});

describe("closing", () => {
  it.each<[string, unknown, string]>([
    [
      "1450",
      { expectedCash: 1500, variance: -50 },
      "Shift closed. Expected 1500.00, counted 1450.00, variance -50.00.",
    ],
    ["", { expectedCash: 250.5, variance: -250.5 }, "Shift closed. Expected 250.50, counted 0.00, variance -250.50."],
    ["300", {}, "Shift closed. Expected n/a, counted 300.00, variance n/a."],
  ])("counting %j: the back end's figures in the message, and the shift is gone", async (typed, figures, text) => {
    const { onShiftChange, sent } = show([
      json(200, { docs: [OPEN] }),
      json(200, { doc: { ...OPEN, status: "closed", ...(figures as object) } }),
    ]);
    await settle();
    fireEvent.change(field("Cash counted"), { target: { value: typed } });
    fireEvent.click(screen.getByRole("button", { name: "Close shift" }));
    await settle();
    expect(bodies(sent)).toEqual([`PATCH /api/shifts/31 {"status":"closed","closingCashCounted":${Number(typed)}}`]);
    expect(document.querySelector(".shift-message")!.textContent).toBe(text);
    expect(toasts()).toEqual(["Shift closed"]);
    expect(onShiftChange.mock.calls).toEqual([[OPEN], [null]]);
    // The fields keep their text for the next shift.
    expect(field("Opening float").value).toBe("0");
  });

  it("a refused closing keeps the shift, in the panel and for the till screen", async () => {
    const { onShiftChange } = show([
      json(200, { docs: [OPEN] }),
      json(400, { errors: [{ message: "Shift already closed" }] }),
    ]);
    await settle();
    fireEvent.change(field("Cash counted"), { target: { value: "1450" } });
    fireEvent.click(screen.getByRole("button", { name: "Close shift" }));
    expect(screen.getByRole("button", { name: "Closing..." })).toBeTruthy();
    await settle();
    expect(document.querySelector(".shift-message")!.textContent).toBe("Shift already closed");
    expect(toasts()).toEqual(["Shift already closed"]);
    expect(onShiftChange.mock.calls).toEqual([[OPEN]]);
    expect(field("Cash counted").value).toBe("1450");
    expect(screen.getByRole("button", { name: "Close shift" })).toBeTruthy();
  });
});
