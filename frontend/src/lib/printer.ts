// The receipt printer as the page reaches it: its address, kept in this till's local storage, and
// the two native commands that print a receipt and pulse the cash drawer. The drawer opens with the
// receipt of a cash sale (the native side appends the pulse for tender "cash"), so after a sale there
// is no drawer command of its own; `kickDrawer` is the settings' drawer test.
//
//   savePrinterConfig("192.168.1.50", 9100);
//   await printSaleReceipt({ storeName, orderId, lines, taxTotal, total, tenderType: "cash" });
import { kickCashDrawer, printReceipt, type ReceiptArgs } from "./native";
import type { PrinterConfig, TenantRow } from "./types";

export const PRINTER_HOST_KEY = "zentic-desk-printer-host";
export const PRINTER_PORT_KEY = "zentic-desk-printer-port";
export const NO_PRINTER = "No printer configured";
export const UNPAID_NOTICE = "UNPAID - PAY LATER";

// What a caller hands to printSaleReceipt: the receipt without the printer's address.
// `tenderType` is the tender's value, not its label.
export type SaleReceipt = Omit<ReceiptArgs, "printerHost" | "printerPort">;

// What a receipt takes from the tenant's row: its name ("Quorvel" while no row or name is known), and
// its header and footer. The store's own name is printed nowhere.
export const tenantReceiptTexts = (tenant: TenantRow | null) => ({
  storeName: tenant?.name ?? "Quorvel",
  header: tenant?.receipt_header ?? null,
  footer: tenant?.receipt_footer ?? null,
});

// There is no printer until both keys hold text. The port is the stored text as a number; one that
// is not a port at all reaches the native command, which refuses it with its own text.
export function getPrinterConfig(): PrinterConfig | null {
  const host = localStorage.getItem(PRINTER_HOST_KEY);
  const port = localStorage.getItem(PRINTER_PORT_KEY);
  if (!host || !port) return null;
  return { host, port: Number(port) };
}

export function savePrinterConfig(host: string, port: number): void {
  localStorage.setItem(PRINTER_HOST_KEY, host);
  localStorage.setItem(PRINTER_PORT_KEY, String(port));
}

function requirePrinter(): PrinterConfig {
  const printer = getPrinterConfig();
  if (!printer) throw new Error(NO_PRINTER);
  return printer;
}

// Completes once every byte was handed to the printer; rejects with the native side's text as it is
// (the one naming the address that could not be reached, say).
export async function printSaleReceipt(receipt: SaleReceipt): Promise<void> {
  const { host, port } = requirePrinter();
  await printReceipt({
    printerHost: host,
    printerPort: port,
    storeName: receipt.storeName,
    orderId: receipt.orderId,
    lines: receipt.lines,
    taxTotal: receipt.taxTotal,
    total: receipt.total,
    tenderType: receipt.tenderType,
    header: receipt.header ?? null,
    footer: receipt.footer ?? null,
    unpaidNotice: receipt.unpaidNotice ?? null,
    openDrawer: receipt.openDrawer,
  });
}

export async function kickDrawer(): Promise<void> {
  const { host, port } = requirePrinter();
  await kickCashDrawer(host, port);
}
