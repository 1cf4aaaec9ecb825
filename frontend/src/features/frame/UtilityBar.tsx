// The bar under the top bar: the shift panel, then the quick actions that open the frame's drawers.
// Voids and the sale finder need a store.
import type { ReactNode } from "react";
import { ClockIcon, PrinterIcon, ReceiptIcon, ShieldIcon } from "../../components/icons";

export type DrawerName = "held" | "void" | "find" | "settings";

export interface UtilityBarProps {
  shiftPanel?: ReactNode;
  heldCount: number;
  hasStore: boolean;
  onOpen: (drawer: DrawerName) => void;
}

export function UtilityBar({ shiftPanel, heldCount, hasStore, onOpen }: UtilityBarProps) {
  return (
    <div className="till-utilitybar">
      {shiftPanel}
      <div className="quick-actions">
        <button type="button" className="btn btn-secondary btn-sm quick-action-btn" onClick={() => onOpen("held")}>
          <ClockIcon />
          Held sales
          {heldCount > 0 && <span className="badge-count">{heldCount}</span>}
        </button>
        {hasStore && (
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => onOpen("void")}>
            <ShieldIcon />
            Void / refund
          </button>
        )}
        {hasStore && (
          <button type="button" className="btn btn-secondary btn-sm" onClick={() => onOpen("find")}>
            <ReceiptIcon />
            Find a sale
          </button>
        )}
        <button
          type="button"
          className="btn btn-ghost btn-icon"
          aria-label="Terminal settings"
          onClick={() => onOpen("settings")}
        >
          <PrinterIcon />
        </button>
      </div>
    </div>
  );
}
