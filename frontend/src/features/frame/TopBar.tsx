// The bar across the top: whose till this is, today's figures for the store, whether the webview is
// online with the upload queue's length, and the way out.
import type { ReactNode } from "react";
import { BrandMark } from "../../components/BrandMark";
import { OfflineIcon, OnlineIcon } from "../../components/icons";
import { PRODUCT_NAME } from "../../lib/config";
import { formatAmount } from "../../lib/money";
import type { TenantRow, UserRecord } from "../../lib/types";
import type { TodayStats } from "./tillData";

export interface TopBarProps {
  tenant: TenantRow | null;
  // The signed-in user, also after a cashier switch.
  user: UserRecord;
  tillName: string;
  stats: TodayStats;
  online: boolean;
  pendingUploads: number | null;
  onLogOut: () => void;
  // True while a shift is being opened or closed: Log out waits for it.
  logOutDisabled?: boolean;
  branchSwitcher?: ReactNode;
  cashierSwitcher?: ReactNode;
}

export function TopBar({
  tenant,
  user,
  tillName,
  stats,
  online,
  pendingUploads,
  onLogOut,
  logOutDisabled = false,
  branchSwitcher,
  cashierSwitcher,
}: TopBarProps) {
  const who = user.name ? user.name : (user.email ?? "");
  const credit = stats.unpaidCreditCount > 0;
  return (
    <header className="till-topbar">
      <div className="till-identity">
        <BrandMark />
        <div>
          <div className="till-identity-title">{tenant?.name || PRODUCT_NAME}</div>
          <div className="till-identity-sub">
            {who} · {user.role ?? ""} · {tillName}
          </div>
        </div>
      </div>
      {branchSwitcher}
      <div className="till-topbar-spacer" />
      <div className="today-stats">
        <div className="today-stat" title="Total completed sales today, this store">
          <span className="today-stat-label">Today</span>
          <span className="today-stat-value">{formatAmount(stats.salesTotal)}</span>
        </div>
        <div
          className={`today-stat${credit ? " today-stat-credit" : ""}`}
          title="Credit sales not yet paid, this store"
        >
          <span className="today-stat-label">Unpaid credit</span>
          <span className="today-stat-value">
            {stats.unpaidCreditCount}
            {credit ? ` · ${formatAmount(stats.unpaidCreditTotal)}` : ""}
          </span>
        </div>
      </div>
      <span className={`status-pill ${online ? "online" : "offline"}`}>
        {online ? <OnlineIcon /> : <OfflineIcon />}
        {online ? "Online" : "Offline"}
        {pendingUploads !== null && pendingUploads > 0 && (
          <span className="sync-count">· {pendingUploads} pending</span>
        )}
      </span>
      <div className="till-topbar-actions">
        {cashierSwitcher}
        <button type="button" className="btn btn-ghost btn-sm" disabled={logOutDisabled} onClick={onLogOut}>
          Log out
        </button>
      </div>
    </header>
  );
}
