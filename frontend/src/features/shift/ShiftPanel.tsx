// The shift strip at the start of the utility bar: it finds the open shift of this till and cashier,
// opens one with a float and closes it with the cash counted. Shifts live only at the store back end,
// so every step here needs it; the till screen keeps what the panel reports as its gate for selling.
//
// A lookup that fails is not "no shift": the panel then offers to try again instead of a form, since
// a cashier whose shift is open, shown "Open shift", would open a second one. It also tries again by
// itself when synchronisation turns connected: the network is back, and a till left without its
// shift cannot sell.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { useToast } from "../../components/Toasts";
import { closeShift, lookupOpenShift, openShift, type ClosedShift } from "../../lib/backend";
import { formatAmount, typedAmount } from "../../lib/money";
import { failureMessage } from "../../lib/failureMessage";
import type { Id, ShiftRecord } from "../../lib/types";
import { useBusyFlag } from "../../lib/useBusyFlag";
import { useLatestAnswer } from "../../lib/useLatestQuery";

export interface ShiftPanelProps {
  payloadToken: string;
  tenantId: Id;
  storeId: Id;
  terminalId: string;
  cashierId: Id;
  // Called with the shift the panel now holds: found, opened, or null when none was found or it closed.
  onShiftChange: (shift: ShiftRecord | null) => void;
  // Told when an opening or closing goes out and when it has ended (or the panel has gone while one
  // was out): the till screen holds its switches and log-out meanwhile.
  onBusyChange: (busy: boolean) => void;
  // Whether synchronisation is connected now.
  syncConnected: boolean;
}

// An amount the back end gave, or "n/a" where a reply lacks it.
const shown = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? formatAmount(value) : "n/a");

export const closedMessage = (closed: ClosedShift, counted: number) =>
  `Shift closed. Expected ${shown(closed.expectedCash)}, counted ${formatAmount(counted)}, variance ${shown(closed.variance)}.`;

const OPEN = { label: "Open shift", busyLabel: "Opening...", className: "btn-primary" };
const CLOSE = { label: "Close shift", busyLabel: "Closing...", className: "btn-secondary" };

type Lookup = { state: "checking" } | { state: "failed"; error: string } | { state: "done" };

export function ShiftPanel({
  payloadToken,
  tenantId,
  storeId,
  terminalId,
  cashierId,
  onShiftChange,
  onBusyChange,
  syncConnected,
}: ShiftPanelProps) {
  const { showToast } = useToast();
  const [shift, setShift] = useState<ShiftRecord | null>(null);
  const [lookup, setLookup] = useState<Lookup>({ state: "checking" });
  const [attempt, setAttempt] = useState(0);
  const [floatText, setFloatText] = useState("0");
  const [countedText, setCountedText] = useState("0");
  const { busy, isBusy, setBusy } = useBusyFlag();
  const [message, setMessage] = useState<string | null>(null);
  // A change of token, store or tenant starts no lookup; the latest values are read when one starts.
  const latest = useRef({ payloadToken, onShiftChange, onBusyChange });
  latest.current = { payloadToken, onShiftChange, onBusyChange };

  const setWriting = (on: boolean) => {
    setBusy(on);
    latest.current.onBusyChange(on);
  };
  useEffect(
    () => () => {
      if (isBusy()) latest.current.onBusyChange(false);
    },
    [isBusy],
  );

  const report = (next: ShiftRecord | null) => {
    setShift(next);
    latest.current.onShiftChange(next);
  };

  // An answer for a cashier or terminal that is no longer the panel's, or after it has gone, is
  // dropped whole.
  const startLookup = useLatestAnswer([terminalId, cashierId]);
  // Times synchronisation has turned connected: a lookup that fails after one came while it was out
  // is made again at once, as one that had failed before it is.
  const reconnects = useRef(0);
  useEffect(() => {
    const isLatest = startLookup();
    const asked = reconnects.current;
    setLookup({ state: "checking" });
    const failed = (error: string) => {
      if (!isLatest()) return;
      if (reconnects.current !== asked) setAttempt((n) => n + 1);
      else setLookup({ state: "failed", error });
    };
    lookupOpenShift(latest.current.payloadToken, terminalId, cashierId).then(
      (found) => {
        if (!isLatest()) return;
        if (found.ok) {
          report(found.shift);
          setLookup({ state: "done" });
        } else {
          failed(found.error);
        }
      },
      (error: unknown) => failed(failureMessage(error)),
    );
  }, [terminalId, cashierId, attempt, startLookup]);

  const wasConnected = useRef(syncConnected);
  useEffect(() => {
    const turned = syncConnected && !wasConnected.current;
    wasConnected.current = syncConnected;
    if (!turned) return;
    reconnects.current += 1;
    if (lookup.state === "failed") setAttempt((n) => n + 1);
  }, [syncConnected, lookup.state]);

  // An opening or closing answered after the cashier or terminal changed (a cashier check already
  // out when it went can land meanwhile) is dropped as a stale lookup is: the shift it opened is the
  // former cashier's, and the lookup for the new one says what this till now holds.
  const startWrite = useLatestAnswer([terminalId, cashierId]);
  const run = async <T,>(request: () => Promise<T | undefined>, fallback: string, done: (record: T) => void) => {
    const isLatest = startWrite();
    setWriting(true);
    setMessage(null);
    try {
      const record = await request();
      // A success without its document leaves the shift as it was.
      if (!record) throw new Error(fallback);
      if (isLatest()) done(record);
    } catch (error) {
      if (!isLatest()) return;
      const text = failureMessage(error);
      setMessage(text);
      showToast(text, "error");
    } finally {
      setWriting(false);
    }
  };

  const submitOpenShift = (event: FormEvent) => {
    event.preventDefault();
    if (isBusy()) return;
    const shiftToOpen = { tenantId, storeId, terminal: terminalId, cashierId, openingFloat: typedAmount(floatText) };
    void run(
      () => openShift(payloadToken, shiftToOpen),
      "Failed to open shift",
      (opened) => {
        report(opened);
        showToast("Shift opened", "success");
      },
    );
  };

  const submitCloseShift = (event: FormEvent) => {
    event.preventDefault();
    if (isBusy() || !shift) return;
    const counted = typedAmount(countedText);
    const id = shift.id;
    void run(
      () => closeShift(payloadToken, id, counted),
      "Failed to close shift",
      (closed) => {
        setMessage(closedMessage(closed, counted));
        showToast("Shift closed", "success");
        report(null);
      },
    );
  };

  if (lookup.state === "checking") return <div className="shift-panel shift-checking">Checking shift status...</div>;
  return (
    <div className="shift-panel">
      {lookup.state === "failed" ? (
        <div className="shift-lookup-failed">
          <span className="shift-message">Couldn't check shift status: {lookup.error}</span>
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => setAttempt((n) => n + 1)}>
            Retry
          </button>
        </div>
      ) : shift ? (
        <AmountForm
          className="shift-close-form"
          label="Cash counted"
          value={countedText}
          onChange={setCountedText}
          onSubmit={submitCloseShift}
          action={CLOSE}
          busy={busy}
        >
          <span className="shift-status">Shift open (float {shown(shift.openingFloat)})</span>
        </AmountForm>
      ) : (
        <AmountForm
          className="shift-open-form"
          label="Opening float"
          value={floatText}
          onChange={setFloatText}
          onSubmit={submitOpenShift}
          action={OPEN}
          busy={busy}
        />
      )}
      {message !== null && lookup.state === "done" && <div className="shift-message">{message}</div>}
    </div>
  );
}

interface AmountFormProps {
  className: string;
  label: string;
  value: string;
  onChange: (text: string) => void;
  onSubmit: (event: FormEvent) => void;
  action: { label: string; busyLabel: string; className: string };
  busy: boolean;
  children?: ReactNode;
}

// One amount and its button. The form does not validate: an amount goes out as the cashier typed
// it, which the field's step would otherwise refuse in silence (250.555, say).
function AmountForm({ className, label, value, onChange, onSubmit, action, busy, children }: AmountFormProps) {
  return (
    <form className={className} noValidate onSubmit={onSubmit}>
      {children}
      <label>
        {label}
        <input type="number" step="0.01" value={value} onChange={(e) => onChange(e.target.value)} />
      </label>
      <button type="submit" className={`btn ${action.className} btn-sm`} disabled={busy}>
        {busy ? action.busyLabel : action.label}
      </button>
    </form>
  );
}
