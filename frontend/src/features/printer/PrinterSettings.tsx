// The receipt printer's address on this till, and a test that opens the cash drawer through it. The
// address lives in this machine's local storage only; receipts and the test read it afresh each time.
import { useState, type FormEvent } from "react";
import { getPrinterConfig, kickDrawer, savePrinterConfig } from "../../lib/printer";
import { failureMessage } from "../../lib/failureMessage";
import { useBusyFlag } from "../../lib/useBusyFlag";

export const DEFAULT_PRINTER_PORT = 9100;

// The port field as stored: its number, or the default when it is empty, 0 or no number at all.
export function portToSave(text: string): number {
  const port = Number(text);
  return text.trim() === "" || !Number.isFinite(port) || port === 0 ? DEFAULT_PRINTER_PORT : port;
}

export function PrinterSettings() {
  // Read once, when the drawer opens this form.
  const [initial] = useState(getPrinterConfig);
  const [host, setHost] = useState(initial?.host ?? "");
  const [port, setPort] = useState(initial ? String(initial.port) : String(DEFAULT_PRINTER_PORT));
  const [status, setStatus] = useState<string | null>(null);
  // The drawer command holds the native main thread until it connects or gives up, and presses made
  // meanwhile would each queue one more: one test at a time.
  const { busy: testing, isBusy: isTesting, setBusy: setTesting } = useBusyFlag();

  const save = (event: FormEvent) => {
    event.preventDefault();
    savePrinterConfig(host, portToSave(port));
    setStatus("Saved.");
  };

  const testDrawerKick = async () => {
    if (isTesting()) return;
    setTesting(true);
    setStatus(null);
    try {
      await kickDrawer();
      setStatus("Drawer kick sent.");
    } catch (error) {
      setStatus(`Failed: ${failureMessage(error)}`);
    } finally {
      setTesting(false);
    }
  };

  return (
    <form className="printer-settings" onSubmit={save}>
      <span className="printer-settings-label">Receipt printer (network, port 9100 typical):</span>
      <input type="text" placeholder="Printer IP" value={host} onChange={(e) => setHost(e.target.value)} />
      <input type="text" placeholder="Port" value={port} onChange={(e) => setPort(e.target.value)} />
      <button type="submit" className="btn btn-primary btn-sm">
        Save
      </button>
      <button
        type="button"
        className="btn btn-secondary btn-sm"
        disabled={testing}
        onClick={() => void testDrawerKick()}
      >
        Test drawer kick
      </button>
      {status !== null && <span className="printer-status">{status}</span>}
    </form>
  );
}
