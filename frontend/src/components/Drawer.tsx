// A side panel over the screen. Closed, it draws nothing, so a panel inside starts afresh each time
// it opens. A click beside the panel closes it; no key does.
import { useId, type ReactNode } from "react";
import { CloseIcon } from "./icons";

export interface DrawerProps {
  open: boolean;
  onClose: () => void;
  title: string;
  children?: ReactNode;
}

export function Drawer({ open, onClose, title, children }: DrawerProps) {
  const titleId = useId();
  if (!open) return null;
  return (
    <div className="drawer-overlay" onClick={onClose}>
      <div className="drawer-panel" role="dialog" aria-labelledby={titleId} onClick={(e) => e.stopPropagation()}>
        <div className="drawer-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="btn btn-ghost btn-icon" aria-label="Close" onClick={onClose}>
            <CloseIcon />
          </button>
        </div>
        <div className="drawer-body">{children}</div>
      </div>
    </div>
  );
}
