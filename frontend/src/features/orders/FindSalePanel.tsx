// The store's sales found by order id or customer name: any of them printed again, and an unpaid
// credit sale settled under a manager's phone and PIN. The settlement is the back end's; the sale's
// paid state arrives by synchronisation, so its "Unpaid" badge stays until then.
import { useState } from "react";
import { useToast } from "../../components/Toasts";
import { SearchIcon } from "../../components/icons";
import { settleOrder } from "../../lib/backend";
import type { ReadDatabase } from "../../lib/db";
import { pageLog } from "../../lib/log";
import { formatAmount } from "../../lib/money";
import { printSaleReceipt } from "../../lib/printer";
import { failureMessage } from "../../lib/failureMessage";
import type { Id, TenantRow } from "../../lib/types";
import { useLatestQuery } from "../../lib/useLatestQuery";
import { approve, ManagerApproval, NO_FIELDS, type ManagerFields } from "./ManagerApproval";
import { isUnpaid, reprintReceipt, saleTime, searchSales, type SaleSearchRow } from "./sales";

export interface FindSalePanelProps {
  db: ReadDatabase;
  storeId: Id;
  payloadToken: string;
  tenant: TenantRow | null;
}

const NONE: SaleSearchRow[] = [];
const warn = (error: unknown) => pageLog.warn("Searching the sales failed", error);
const SETTLE = { label: "Confirm settle", busyLabel: "Confirming...", className: "btn-primary" };

const capitalised = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);
const shownTime = (sale: SaleSearchRow) => {
  const time = saleTime(sale);
  return time ? new Date(time).toLocaleString() : "No time";
};

export function FindSalePanel({ db, storeId, payloadToken, tenant }: FindSalePanelProps) {
  const { showToast } = useToast();
  const [text, setText] = useState("");
  // Every keystroke searches; an answer overtaken by a later one is dropped, and one that fails
  // leaves the list as it was. The search runs again after each settle.
  const [round, setRound] = useState(0);
  const rows = useLatestQuery(
    JSON.stringify([text, storeId, round]),
    () => searchSales(db, storeId, text),
    NONE,
    warn,
  ).value;
  const [openId, setOpenId] = useState<string | null>(null);
  const [fields, setFields] = useState<ManagerFields>(NO_FIELDS);
  const [busy, setBusy] = useState(false);

  const reprintSale = async (sale: SaleSearchRow) => {
    try {
      await printSaleReceipt(await reprintReceipt(db, sale, tenant));
      showToast("Receipt sent to printer", "success");
    } catch (error) {
      showToast(`Reprint failed: ${failureMessage(error)}`, "error");
    }
  };

  const submitSettle = async (sale: SaleSearchRow) => {
    setBusy(true);
    try {
      const approval = await approve(db, fields, "Manager PIN incorrect");
      if (!approval.approved) {
        showToast(approval.refusal, "error");
        return;
      }
      const outcome = await settleOrder(payloadToken, sale.id, approval.managerId, fields.pin);
      if (!outcome.ok) {
        showToast(`Settle failed: ${outcome.error}`, "error");
        return;
      }
      showToast("Sale marked as settled", "success");
      setOpenId(null);
      setFields(NO_FIELDS);
      setRound((n) => n + 1);
    } catch (error) {
      showToast(`Settle failed: ${failureMessage(error)}`, "error");
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="find-sale-panel">
      <div className="search-box">
        <SearchIcon />
        <input
          type="text"
          placeholder="Search by order id or customer name..."
          value={text}
          onChange={(e) => setText(e.target.value)}
          autoFocus
        />
      </div>
      {rows.length === 0 ? (
        <p className="pane-empty-state-hint">No matching sales found.</p>
      ) : (
        <ul className="find-sale-list">
          {rows.map((sale) => (
            <li key={sale.id} className="find-sale-row">
              <div className="find-sale-title">
                #{sale.id.slice(0, 8)} · {formatAmount(sale.total)}
                {isUnpaid(sale) && <span className="badge-unpaid">Unpaid</span>}
                {sale.status !== "completed" && <span className="badge-void">{capitalised(sale.status)}</span>}
              </div>
              <div className="find-sale-detail">
                {shownTime(sale)} · {sale.tender_type}
                {sale.customer_name ? ` · ${sale.customer_name}` : ""}
              </div>
              <div className="find-sale-actions">
                <button type="button" className="btn btn-secondary btn-sm" onClick={() => void reprintSale(sale)}>
                  Reprint
                </button>
                {isUnpaid(sale) && (
                  <button type="button" className="btn btn-primary btn-sm" onClick={() => setOpenId(sale.id)}>
                    Settle
                  </button>
                )}
              </div>
              {openId === sale.id && (
                <ManagerApproval
                  fields={fields}
                  onFields={setFields}
                  confirm={SETTLE}
                  busy={busy}
                  onSubmit={() => void submitSettle(sale)}
                  onCancel={() => setOpenId(null)}
                />
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
