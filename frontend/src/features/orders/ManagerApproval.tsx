// A manager's approval under one sale: phone and PIN, the confirm button and Cancel. The fields
// belong to the panel, not to the sale, so moving the form to another sale keeps what was typed.
import type { FormEvent } from "react";
import type { ReadDatabase } from "../../lib/db";
import { PinLockedError } from "../../lib/session/pinLockout";
import { verifyManagerByPhone } from "../../lib/session/pinCheck";
import type { Id } from "../../lib/types";

export interface ManagerFields {
  phone: string;
  pin: string;
}

export const NO_FIELDS: ManagerFields = { phone: "", pin: "" };

export interface ManagerApprovalProps {
  fields: ManagerFields;
  onFields: (fields: ManagerFields) => void;
  confirm: { label: string; busyLabel: string; className: string };
  busy: boolean;
  onSubmit: () => void;
  onCancel: () => void;
}

export function ManagerApproval({ fields, onFields, confirm, busy, onSubmit, onCancel }: ManagerApprovalProps) {
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!busy) onSubmit();
  };
  return (
    <form className="void-form" onSubmit={submit}>
      <input
        type="text"
        placeholder="Manager phone"
        value={fields.phone}
        onChange={(e) => onFields({ ...fields, phone: e.target.value })}
        autoFocus
      />
      <input
        type="password"
        placeholder="Manager PIN"
        value={fields.pin}
        onChange={(e) => onFields({ ...fields, pin: e.target.value })}
      />
      <button type="submit" className={`btn ${confirm.className} btn-sm`} disabled={busy}>
        {busy ? confirm.busyLabel : confirm.label}
      </button>
      <button type="button" className="btn btn-ghost btn-sm" onClick={onCancel}>
        Cancel
      </button>
    </form>
  );
}

export type Approval = { approved: true; managerId: Id } | { approved: false; refusal: string };

// The manager's phone and PIN, as typed, against the local users: an active manager or owner whose
// stored PIN matches, or the refusal to show (`wrong`, or the limit's own text after too many wrong
// PINs). Any other failure of the check is thrown.
export async function approve(db: ReadDatabase, fields: ManagerFields, wrong: string): Promise<Approval> {
  try {
    const check = await verifyManagerByPhone(db, fields.phone, fields.pin);
    return check?.valid ? { approved: true, managerId: check.managerId } : { approved: false, refusal: wrong };
  } catch (failure) {
    if (failure instanceof PinLockedError) return { approved: false, refusal: failure.message };
    throw failure;
  }
}
