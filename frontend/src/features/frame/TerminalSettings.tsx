// The till's own settings: its name, shown on receipts and in the back end's audit history, and
// below it the printer's.
import type { ReactNode } from "react";

export interface TerminalSettingsProps {
  name: string;
  onName: (name: string) => void;
  onSave: (name: string) => void;
  printerSettings?: ReactNode;
}

export function TerminalSettings({ name, onName, onSave, printerSettings }: TerminalSettingsProps) {
  const empty = name.trim() === "";
  return (
    <>
      <div className="field">
        <label className="field-label" htmlFor="terminal-name">
          Till name
        </label>
        <form
          className="terminal-name-form"
          onSubmit={(e) => {
            e.preventDefault();
            if (!empty) onSave(name);
          }}
        >
          <input id="terminal-name" type="text" value={name} onChange={(e) => onName(e.target.value)} />
          <button type="submit" className="btn btn-primary btn-sm" disabled={empty}>
            Save
          </button>
        </form>
        <p className="pane-empty-state-hint">Shown on receipts and used to identify this machine in audit history.</p>
      </div>
      {printerSettings}
    </>
  );
}
