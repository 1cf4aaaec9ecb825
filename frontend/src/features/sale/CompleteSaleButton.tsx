// The sale's main action, under the tender in the cart pane.
import { completeButton, type ButtonState } from "./completeSale";

export function CompleteSaleButton({ onComplete, ...state }: ButtonState & { onComplete: () => void }) {
  const { label, disabled } = completeButton(state);
  return (
    <button type="button" className="btn btn-primary btn-lg btn-block" disabled={disabled} onClick={onComplete}>
      {label}
    </button>
  );
}
