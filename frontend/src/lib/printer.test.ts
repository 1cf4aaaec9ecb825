// @vitest-environment happy-dom
// The printer's address in local storage and the two commands as the native side receives them.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../testing/fakeShell";
import {
  getPrinterConfig,
  kickDrawer,
  NO_PRINTER,
  PRINTER_HOST_KEY,
  PRINTER_PORT_KEY,
  printSaleReceipt,
  savePrinterConfig,
  type SaleReceipt,
} from "./printer";

let shell: FakeShell;
let refusal: string | null;
beforeEach(() => {
  localStorage.clear();
  refusal = null;
  shell = installFakeShell(() => {
    if (refusal !== null) throw refusal;
    return null;
  });
});
afterEach(() => shell.uninstall());

const receipt: SaleReceipt = {
  storeName: "Nyota Duka",
  orderId: "0f8e2c3a-1b4d-4e5f-9a6b-7c8d9e0f1a2b",
  lines: [{ name: "Soda Cola 500ml", quantity: 2, unitPrice: 70, lineTotal: 135 }],
  taxTotal: 18.62,
  total: 135,
  tenderType: "cash",
};

describe("the stored printer", () => {
  it.each<[string, string | null, string | null, unknown]>([
    ["both keys", "192.168.1.50", "9100", { host: "192.168.1.50", port: 9100 }],
    ["no host", null, "9100", null],
    ["an empty host", "", "9100", null],
    ["no port", "192.168.1.50", null, null],
    ["an empty port", "192.168.1.50", "", null],
    ["a host kept as typed", " printer.local ", "70000", { host: " printer.local ", port: 70000 }],
  ])("%s", (_what, host, port, config) => {
    if (host !== null) localStorage.setItem(PRINTER_HOST_KEY, host);
    if (port !== null) localStorage.setItem(PRINTER_PORT_KEY, port);
    expect(getPrinterConfig()).toEqual(config);
  });

  it("is saved as the host's text and the port's decimal text", () => {
    savePrinterConfig("10.0.0.7", 9101);
    expect([localStorage.getItem(PRINTER_HOST_KEY), localStorage.getItem(PRINTER_PORT_KEY)]).toEqual([
      "10.0.0.7",
      "9101",
    ]);
    expect(getPrinterConfig()).toEqual({ host: "10.0.0.7", port: 9101 });
  });
});

describe("printing", () => {
  it.each([
    ["a missing host", () => localStorage.setItem(PRINTER_PORT_KEY, "9100")],
    ["an empty port", () => savePrinterConfig("10.0.0.7", "" as unknown as number)],
  ])("without a printer (%s) fails before any command", async (_what, arrange) => {
    arrange();
    await expect(printSaleReceipt(receipt)).rejects.toThrow(NO_PRINTER);
    await expect(kickDrawer()).rejects.toThrow(NO_PRINTER);
    expect(shell.calls).toEqual([]);
  });

  it("sends print_receipt with the named arguments, the absent texts as null, and openDrawer only when said", async () => {
    savePrinterConfig("10.0.0.7", 9100);
    await printSaleReceipt(receipt);
    await printSaleReceipt({
      ...receipt,
      tenderType: "credit",
      header: "NYOTA DUKA LTD",
      footer: "Karibu tena.",
      unpaidNotice: "UNPAID - PAY LATER",
    });
    await printSaleReceipt({ ...receipt, openDrawer: false });
    expect(shell.calls.map((c) => `${c.command} ${c.wire}`)).toEqual([
      'print_receipt {"printerHost":"10.0.0.7","printerPort":9100,"storeName":"Nyota Duka","orderId":"0f8e2c3a-1b4d-4e5f-9a6b-7c8d9e0f1a2b",' +
        '"lines":[{"name":"Soda Cola 500ml","quantity":2,"unitPrice":70,"lineTotal":135}],"taxTotal":18.62,"total":135,"tenderType":"cash",' +
        '"header":null,"footer":null,"unpaidNotice":null}',
      'print_receipt {"printerHost":"10.0.0.7","printerPort":9100,"storeName":"Nyota Duka","orderId":"0f8e2c3a-1b4d-4e5f-9a6b-7c8d9e0f1a2b",' +
        '"lines":[{"name":"Soda Cola 500ml","quantity":2,"unitPrice":70,"lineTotal":135}],"taxTotal":18.62,"total":135,"tenderType":"credit",' +
        '"header":"NYOTA DUKA LTD","footer":"Karibu tena.","unpaidNotice":"UNPAID - PAY LATER"}',
      'print_receipt {"printerHost":"10.0.0.7","printerPort":9100,"storeName":"Nyota Duka","orderId":"0f8e2c3a-1b4d-4e5f-9a6b-7c8d9e0f1a2b",' +
        '"lines":[{"name":"Soda Cola 500ml","quantity":2,"unitPrice":70,"lineTotal":135}],"taxTotal":18.62,"total":135,"tenderType":"cash",' +
        '"header":null,"footer":null,"unpaidNotice":null,"openDrawer":false}',
    ]);
  });

  it("passes the native refusal on unchanged; the drawer goes to the same printer", async () => {
    savePrinterConfig("192.0.2.1", 9100);
    refusal = "connect to 192.0.2.1:9100 failed: Connection refused (os error 111)";
    await expect(printSaleReceipt(receipt)).rejects.toBe(refusal);
    await expect(kickDrawer()).rejects.toBe(refusal);
    expect(shell.calls.at(-1)!.wire).toBe('{"printerHost":"192.0.2.1","printerPort":9100}');
    expect(shell.calls.at(-1)!.command).toBe("kick_cash_drawer");
  });
});
