// The customer of a credit sale: found by name or phone in the local table, or added at the back end
// (which needs a network) and selected at once from its reply.
import { useState } from "react";
import { useToast } from "../../components/Toasts";
import type { ReadDatabase } from "../../lib/db";
import { pageLog } from "../../lib/log";
import { useLatestQuery } from "../../lib/useLatestQuery";
import type { CustomerRef, Id } from "../../lib/types";
import { addCustomer, CUSTOMER_ADDED, customerPhone, INVALID_PHONE, searchCustomers } from "./customers";

export interface CustomerPickerProps {
  db: ReadDatabase;
  tenantId: Id;
  payloadToken: string;
  value: CustomerRef | null;
  onChange: (customer: CustomerRef | null) => void;
}

const NONE: CustomerRef[] = [];
const warn = (error: unknown) => pageLog.warn("Customer search failed", error);

export function CustomerPicker({ db, tenantId, payloadToken, value, onChange }: CustomerPickerProps) {
  const { showToast } = useToast();
  const [text, setText] = useState("");
  const [creating, setCreating] = useState(false);
  const [phone, setPhone] = useState("");
  const [adding, setAdding] = useState(false);
  const trimmed = text.trim();
  const rows = useLatestQuery(
    JSON.stringify([text, tenantId]),
    trimmed === "" ? null : () => searchCustomers(db, tenantId, trimmed),
    NONE,
    warn,
  ).value;

  if (value) {
    return (
      <div className="customer-picker-selected">
        <span>
          Customer: <strong>{value.name}</strong>
          {value.phone ? ` · ${value.phone}` : ""}
        </span>
        <button type="button" className="btn btn-ghost btn-sm" onClick={() => onChange(null)}>
          Change
        </button>
      </div>
    );
  }

  const add = async () => {
    if (trimmed === "") return;
    const normalized = customerPhone(phone);
    if (normalized === null) {
      showToast(INVALID_PHONE, "error");
      return;
    }
    setAdding(true);
    try {
      const outcome = await addCustomer(payloadToken, trimmed, normalized);
      if (!outcome.ok) {
        showToast(outcome.toast, "error");
        return;
      }
      onChange(outcome.customer);
      showToast(CUSTOMER_ADDED, "success");
      setCreating(false);
      setText("");
      setPhone("");
    } finally {
      setAdding(false);
    }
  };

  return (
    <div className="customer-picker">
      <input
        type="text"
        aria-label="Customer"
        placeholder="Search customer by name or phone..."
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          setCreating(false);
        }}
      />
      {rows.length > 0 && (
        <div className="customer-picker-results">
          {rows.map((row) => (
            <button key={row.id} type="button" onClick={() => onChange(row)}>
              {row.name}
              {row.phone ? ` (${row.phone})` : ""}
            </button>
          ))}
        </div>
      )}
      {trimmed !== "" && rows.length === 0 && !creating && (
        <button type="button" className="btn btn-secondary btn-sm" onClick={() => setCreating(true)}>
          + Add "{trimmed}" as a new customer
        </button>
      )}
      {creating && (
        <div className="customer-picker-create">
          <input
            type="tel"
            aria-label="Phone"
            placeholder="Phone e.g. 0712345678"
            value={phone}
            onChange={(e) => setPhone(e.target.value)}
          />
          <button
            type="button"
            className="btn btn-primary btn-sm"
            disabled={adding || phone.trim() === ""}
            onClick={() => void add()}
          >
            {adding ? "Adding..." : "Add customer"}
          </button>
          <p className="pane-empty-state-hint">Requires an internet connection.</p>
        </div>
      )}
    </div>
  );
}
