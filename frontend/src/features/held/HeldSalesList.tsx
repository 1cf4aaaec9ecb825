// The held-sales drawer's content: newest first, each with the time it was held and its Resume.
import { ResumeIcon } from "../../components/icons";
import type { HeldSale } from "./heldSales";

export interface HeldSalesListProps {
  sales: readonly HeldSale[];
  // Called as the button is pressed; the drawer closes without waiting for the resume.
  onResume: (sale: HeldSale) => void;
}

export function HeldSalesList({ sales, onResume }: HeldSalesListProps) {
  if (sales.length === 0) return <p className="pane-empty-state-hint">No held sales right now.</p>;
  return (
    <ul className="held-sales-list">
      {sales.map((sale) => (
        <li key={sale.id} className="held-sale-row">
          <span className="held-sale-time">{new Date(sale.createdAt).toLocaleTimeString()}</span>
          <button type="button" className="btn btn-primary btn-sm" onClick={() => onResume(sale)}>
            <ResumeIcon />
            Resume
          </button>
        </li>
      ))}
    </ul>
  );
}

export function HoldSaleButton({ disabled, onHold }: { disabled: boolean; onHold: () => void }) {
  return (
    <button type="button" className="btn btn-secondary btn-block" disabled={disabled} onClick={onHold}>
      Hold sale
    </button>
  );
}
