// Who sells on this till: the active cashier, and a form that hands the till to another one by phone
// and PIN, checked against the local user table, so that it works without a network. The signed-in
// user, the token and the saved sign-in stay as they are.
import { useRef, useState, type FormEvent } from "react";
import type { ReadDatabase } from "../../lib/db";
import { failureMessage } from "../../lib/failureMessage";
import { verifyCashierByPhone } from "../../lib/session/pinCheck";
import { PinLockedError } from "../../lib/session/pinLockout";
import type { ActiveCashier } from "../../lib/types";

export interface CashierSwitcherProps {
  // Where the cashiers' PINs are checked: the local users table.
  db: ReadDatabase;
  active: ActiveCashier;
  onSwitch: (cashier: ActiveCashier) => void;
  // False while a shift is open: the switch then asks for the shift to be closed first.
  canSwitch: boolean;
  onBlocked: () => void;
  // True while a shift is being opened or closed: Switch and Confirm wait for it.
  disabled?: boolean;
}

export const WRONG_CASHIER = "Incorrect phone number or PIN.";

const shownName = (cashier: ActiveCashier) => cashier.name || cashier.phone || `#${cashier.id}`;

export function CashierSwitcher({
  db,
  active,
  onSwitch,
  canSwitch,
  onBlocked,
  disabled = false,
}: CashierSwitcherProps) {
  const [open, setOpen] = useState(false);
  const [phone, setPhone] = useState("");
  const [pin, setPin] = useState("");
  const [error, setError] = useState<string | null>(null);
  // The form may have been opened before a shift was: whether switching is allowed is asked again as
  // the check starts and once it has answered.
  const allowed = useRef({ canSwitch, onBlocked });
  allowed.current = { canSwitch, onBlocked };

  // The phone and PIN go as typed: a number written otherwise than the user row's finds nobody.
  const submitCashierSwitch = async (event: FormEvent) => {
    event.preventDefault();
    if (!allowed.current.canSwitch) return allowed.current.onBlocked();
    setError(null);
    try {
      const check = await verifyCashierByPhone(db, phone, pin);
      if (!check || !check.valid) {
        setError(WRONG_CASHIER);
        return;
      }
      if (!allowed.current.canSwitch) return allowed.current.onBlocked();
      onSwitch({ id: check.userId, phone, name: check.name });
      setOpen(false);
      setPhone("");
      setPin("");
    } catch (failure) {
      setError(
        failure instanceof PinLockedError ? failure.message : `Couldn't check the PIN: ${failureMessage(failure)}`,
      );
    }
  };

  if (!open) {
    return (
      <div className="cashier-switcher">
        <span>Cashier: {shownName(active)}</span>
        <button
          type="button"
          className="btn btn-secondary btn-sm"
          disabled={disabled}
          onClick={() => (canSwitch ? setOpen(true) : onBlocked())}
        >
          Switch
        </button>
      </div>
    );
  }
  return (
    <form className="cashier-switch-form" onSubmit={(e) => void submitCashierSwitch(e)}>
      <input
        type="text"
        placeholder="Phone number"
        value={phone}
        onChange={(e) => setPhone(e.target.value)}
        autoFocus
      />
      <input type="password" placeholder="PIN" value={pin} onChange={(e) => setPin(e.target.value)} />
      <button type="submit" className="btn btn-primary btn-sm" disabled={disabled}>
        Confirm
      </button>
      <button type="button" className="btn btn-ghost btn-sm" onClick={() => setOpen(false)}>
        Cancel
      </button>
      {error !== null && <span className="cashier-switch-error">{error}</span>}
    </form>
  );
}
