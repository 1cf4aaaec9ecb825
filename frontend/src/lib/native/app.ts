// The shell's version and URL opener, and the application's own commands, one typed function each.
import { invoke } from "./invoke";

export const appVersion = () => invoke<string>("plugin:app|version");

export async function openUrl(url: string, openWith?: string): Promise<void> {
  await invoke("plugin:opener|open_url", { url, with: openWith });
}

// The shell's greeting, the application command that the till's screens never send.
export const greet = (name: string) => invoke<string>("greet", { name });

// Replies with the folder's path; the page relies only on the folder existing afterwards.
export const ensureAppDataDir = () => invoke<string>("ensure_app_data_dir");

export interface ConnectArgs {
  nativeHandle: number;
  apiBaseUrl: string;
  ostrelUrl: string;
  payloadToken: string;
  storeId: number | null;
}

// Resolves once synchronisation has been started, not when it is connected.
export async function ostrelConnect(args: ConnectArgs): Promise<void> {
  await invoke("ostrel_connect", { ...args });
}

export async function ostrelDisconnect(nativeHandle: number): Promise<void> {
  await invoke("ostrel_disconnect", { nativeHandle });
}

export async function ostrelUpdateToken(nativeHandle: number, payloadToken: string): Promise<void> {
  await invoke("ostrel_update_token", { nativeHandle, payloadToken });
}

export const verifyManagerPin = (pin: string, storedHash: string) =>
  invoke<boolean>("verify_manager_pin", { pin, storedHash });

export interface ReceiptLine {
  name: string;
  quantity: number;
  unitPrice: number;
  lineTotal: number;
}

export interface ReceiptArgs {
  printerHost: string;
  printerPort: number;
  storeName: string;
  orderId: string;
  lines: ReceiptLine[];
  taxTotal: number;
  total: number;
  tenderType: string;
  header?: string | null;
  footer?: string | null;
  unpaidNotice?: string | null;
  // Left out, the drawer opens after a cash sale's receipt only; a reprint says false.
  openDrawer?: boolean;
}

export async function printReceipt(args: ReceiptArgs): Promise<void> {
  await invoke("print_receipt", { ...args });
}

export async function kickCashDrawer(printerHost: string, printerPort: number): Promise<void> {
  await invoke("kick_cash_drawer", { printerHost, printerPort });
}
