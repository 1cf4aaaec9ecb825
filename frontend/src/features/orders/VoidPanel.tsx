// The store's ten newest completed sales, each voidable under a manager's phone and PIN. The void is
// the back end's: the order's new status, and the stock it gives back, arrive by synchronisation, so
// a sale just voided stays listed until then. The panel reports in its own message line.
import { useState } from "react";
import { authorizeOrderStatus } from "../../lib/backend";
import type { ReadDatabase } from "../../lib/db";
import { pageLog } from "../../lib/log";
import { formatAmount } from "../../lib/money";
import { failureMessage } from "../../lib/failureMessage";
import type { Id } from "../../lib/types";
import { useLatestQuery } from "../../lib/useLatestQuery";
import { approve, ManagerApproval, NO_FIELDS, type ManagerFields } from "./ManagerApproval";
import { loadRecentSales, type RecentSale } from "./sales";

export interface VoidPanelProps {
  db: ReadDatabase;
  storeId: Id;
  payloadToken: string;
}

const NONE: RecentSale[] = [];
const warn = (error: unknown) => pageLog.warn("Reading the recent sales failed", error);
const VOID = { label: "Confirm void", busyLabel: "Voiding...", className: "btn-danger" };

export function VoidPanel({ db, storeId, payloadToken }: VoidPanelProps) {
  // Read again after each void; a failed read leaves the list as it was.
  const [round, setRound] = useState(0);
  const rows = useLatestQuery(JSON.stringify([storeId, round]), () => loadRecentSales(db, storeId), NONE, warn).value;
  const [openId, setOpenId] = useState<string | null>(null);
  const [fields, setFields] = useState<ManagerFields>(NO_FIELDS);
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submitVoid = async (sale: RecentSale) => {
    setBusy(true);
    setMessage(null);
    try {
      const approval = await approve(db, fields, "Manager PIN incorrect.");
      if (!approval.approved) {
        setMessage(approval.refusal);
        return;
      }
      const outcome = await authorizeOrderStatus(payloadToken, sale.id, "voided", approval.managerId, fields.pin);
      if (!outcome.ok) {
        setMessage(`Void failed: ${outcome.error}`);
        return;
      }
      setMessage("Order voided - stock restored.");
      setOpenId(null);
      setFields(NO_FIELDS);
      setRound((n) => n + 1);
    } catch (error) {
      setMessage(`Void failed: ${failureMessage(error)}`);
    } finally {
      setBusy(false);
    }
  };

  if (rows.length === 0) return <div className="void-panel" />;
  return (
    <div className="void-panel">
      <h3>Recent sales</h3>
      <ul className="void-list">
        {rows.map((sale) => (
          <li key={sale.id} className="void-row">
            <div>
              #{sale.id.slice(0, 8)} - {formatAmount(sale.total)} ({sale.tender_type})
            </div>
            {openId === sale.id ? (
              <ManagerApproval
                fields={fields}
                onFields={setFields}
                confirm={VOID}
                busy={busy}
                onSubmit={() => void submitVoid(sale)}
                onCancel={() => setOpenId(null)}
              />
            ) : (
              <button type="button" className="btn btn-secondary btn-sm" onClick={() => setOpenId(sale.id)}>
                Void (requires manager PIN)
              </button>
            )}
          </li>
        ))}
      </ul>
      {message !== null && <p className="void-status">{message}</p>}
    </div>
  );
}
