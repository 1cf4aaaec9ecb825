// The store the till sells for: a plain tag for a user with a fixed store, otherwise a menu of the
// tenant's stores. Choosing another one restarts synchronisation for it, which the till screen does.
import { useState } from "react";
import type { Id, StoreOption } from "../../lib/types";

export interface BranchSwitcherProps {
  stores: readonly StoreOption[];
  activeStoreId: Id | null;
  canSelectStore: boolean;
  shiftOpen: boolean;
  switching: boolean;
  onSwitch: (storeId: Id) => void;
  onBlocked: () => void;
  // True while a shift is being opened or closed: the button and the menu wait for it.
  disabled?: boolean;
}

// Ids compare as texts: the store list holds numbers, a saved sign-in may hold either.
const same = (a: Id | null, b: Id | null) => a !== null && b !== null && String(a) === String(b);

export function branchLabel(stores: readonly StoreOption[], activeStoreId: Id | null): string {
  const active = stores.find((store) => same(store.id, activeStoreId));
  if (active?.name) return active.name;
  return activeStoreId === null || activeStoreId === undefined ? "Select a branch" : `Store #${activeStoreId}`;
}

export function BranchSwitcher({
  stores,
  activeStoreId,
  canSelectStore,
  shiftOpen,
  switching,
  onSwitch,
  onBlocked,
  disabled = false,
}: BranchSwitcherProps) {
  const [open, setOpen] = useState(false);
  const label = branchLabel(stores, activeStoreId);
  if (!canSelectStore) return <span className="branch-tag">{label}</span>;

  // The menu may have been opened before a shift was.
  const choose = (storeId: Id) => {
    setOpen(false);
    if (same(storeId, activeStoreId)) return;
    if (shiftOpen) onBlocked();
    else onSwitch(storeId);
  };
  return (
    <div className="branch-switcher">
      <button
        type="button"
        className="btn btn-secondary btn-sm"
        disabled={switching || disabled}
        onClick={() => (shiftOpen ? onBlocked() : setOpen(!open))}
      >
        {switching ? "Switching..." : label}
      </button>
      {open && (
        <div className="branch-switcher-menu">
          {stores.length === 0 ? (
            <p className="pane-empty-state-hint">No stores found yet.</p>
          ) : (
            stores.map((store) => (
              <button
                key={String(store.id)}
                type="button"
                className={`branch-switcher-item${same(store.id, activeStoreId) ? " is-active" : ""}`}
                disabled={disabled}
                onClick={() => choose(store.id)}
              >
                {store.name}
              </button>
            ))
          )}
        </div>
      )}
    </div>
  );
}
