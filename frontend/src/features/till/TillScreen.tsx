import { useState } from "react";
import { BrandMark } from "../../components/BrandMark";
import { useToast } from "../../components/Toasts";
import type { Id, UserRecord } from "../../lib/types";

// All that the root screen hands over; the stand-in below shows only some of it.
export interface TillScreenProps {
  user: UserRecord;
  terminalId: string;
  terminalName: string | null;
  onRenameTerminal: (name: string) => void;
  payloadToken: string;
  onDisconnect: () => Promise<void>;
  activeStoreId: Id | null;
  canSelectStore: boolean;
  onSwitchStore: (storeId: Id) => Promise<void>;
  switchingStore: boolean;
}

// The till screen as far as it goes for now: who is signed in, which till this is, and the way out.
export function TillScreen({ user, terminalId, terminalName, onDisconnect }: TillScreenProps) {
  const { showToast } = useToast();
  const [leaving, setLeaving] = useState(false);
  const who = user.name ? user.name : (user.email ?? "");
  const logOut = async () => {
    setLeaving(true);
    try {
      await onDisconnect();
    } catch (error) {
      showToast(`Couldn't log out: ${error instanceof Error ? error.message : String(error)}`, "error");
      setLeaving(false);
    }
  };
  return (
    <main className="till-shell">
      <header className="till-topbar">
        <div className="till-identity">
          <BrandMark />
          <div>
            <div className="till-identity-title">Quorvel Till</div>
            <div className="till-identity-sub">
              {who} · {user.role ?? ""} · {terminalName || terminalId}
            </div>
          </div>
        </div>
        <div className="till-topbar-spacer" />
        <div className="till-topbar-actions">
          <button type="button" className="btn btn-ghost btn-sm" disabled={leaving} onClick={logOut}>
            Log out
          </button>
        </div>
      </header>
      <section className="till-standin">
        <p className="terminal-tag">
          {terminalName} · {terminalId}
        </p>
      </section>
    </main>
  );
}
