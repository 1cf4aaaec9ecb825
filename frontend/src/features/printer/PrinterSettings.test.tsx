// @vitest-environment happy-dom
// The printer form over the page's local storage and a scripted native side.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { PRINTER_HOST_KEY, PRINTER_PORT_KEY } from "../../lib/printer";
import { installFakeShell, type FakeShell } from "../../testing/fakeShell";
import { portToSave, PrinterSettings } from "./PrinterSettings";

let shell: FakeShell;
let answer: () => Promise<unknown>;
beforeEach(() => {
  localStorage.clear();
  answer = async () => null;
  shell = installFakeShell(() => answer());
});
afterEach(() => {
  cleanup();
  shell.uninstall();
});

const host = () => screen.getByPlaceholderText("Printer IP") as HTMLInputElement;
const port = () => screen.getByPlaceholderText("Port") as HTMLInputElement;
const status = () => document.querySelector(".printer-status")?.textContent ?? null;
const stored = () => [localStorage.getItem(PRINTER_HOST_KEY), localStorage.getItem(PRINTER_PORT_KEY)];

describe("the fields at first", () => {
  it.each<[string, string | null, string | null, string, string]>([
    ["no printer", null, null, "", "9100"],
    ["a printer", "192.168.1.50", "9101", "192.168.1.50", "9101"],
    ["a host without a port counts as none", "192.168.1.50", null, "", "9100"],
    ["an empty port counts as none", "192.168.1.50", "", "", "9100"],
  ])("%s", (_what, h, p, shownHost, shownPort) => {
    if (h !== null) localStorage.setItem(PRINTER_HOST_KEY, h);
    if (p !== null) localStorage.setItem(PRINTER_PORT_KEY, p);
    render(<PrinterSettings />);
    expect([host().value, port().value]).toEqual([shownHost, shownPort]);
    expect(screen.getByText("Receipt printer (network, port 9100 typical):")).toBeTruthy();
  });
});

describe("saving", () => {
  it.each([
    ["9101", 9101],
    ["", 9100],
    ["0", 9100],
    ["printer", 9100],
    ["70000", 70000],
  ])("the port %j is stored as %d", (typed, saved) => {
    expect(portToSave(typed)).toBe(saved);
  });

  it("stores the host as typed, blanks and all, and says so", () => {
    render(<PrinterSettings />);
    fireEvent.change(host(), { target: { value: " 10.0.0.7 " } });
    fireEvent.change(port(), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "Save" }));
    expect(stored()).toEqual([" 10.0.0.7 ", "9100"]);
    expect(status()).toBe("Saved.");
    expect(shell.calls).toEqual([]);
  });
});

describe("the drawer test", () => {
  it("uses the stored address, not the one typed, and says what happened", async () => {
    localStorage.setItem(PRINTER_HOST_KEY, "10.0.0.7");
    localStorage.setItem(PRINTER_PORT_KEY, "9100");
    render(<PrinterSettings />);
    fireEvent.change(host(), { target: { value: "10.0.0.8" } });
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Test drawer kick" })));
    expect(shell.calls.map((c) => `${c.command} ${c.wire}`)).toEqual([
      'kick_cash_drawer {"printerHost":"10.0.0.7","printerPort":9100}',
    ]);
    expect(status()).toBe("Drawer kick sent.");
  });

  it.each([
    ["no printer", () => {}, "Failed: No printer configured"],
    [
      "a refusal",
      () => {
        localStorage.setItem(PRINTER_HOST_KEY, "127.0.0.1");
        localStorage.setItem(PRINTER_PORT_KEY, "70000");
        answer = async () => {
          throw "invalid args `printerPort` for command `kick_cash_drawer`: invalid value: integer `70000`, expected uint16_t";
        };
      },
      "Failed: invalid args `printerPort` for command `kick_cash_drawer`: invalid value: integer `70000`, expected uint16_t",
    ],
  ])("%s: Failed and the reason", async (_what, arrange, text) => {
    arrange();
    render(<PrinterSettings />);
    await act(async () => void fireEvent.click(screen.getByRole("button", { name: "Test drawer kick" })));
    expect(status()).toBe(text);
  });

  it("is disabled while its command is out: a second press sends nothing", async () => {
    localStorage.setItem(PRINTER_HOST_KEY, "192.0.2.1");
    localStorage.setItem(PRINTER_PORT_KEY, "9100");
    let finish!: (value: unknown) => void;
    answer = () => new Promise((resolve) => (finish = resolve));
    render(<PrinterSettings />);
    const test = screen.getByRole("button", { name: "Test drawer kick" }) as HTMLButtonElement;
    fireEvent.click(test);
    expect(test.disabled).toBe(true);
    fireEvent.click(test);
    expect(status()).toBeNull();
    await act(async () => finish(null));
    expect(shell.calls).toHaveLength(1);
    expect([test.disabled, status()]).toEqual([false, "Drawer kick sent."]);
  });
});
