// The current sale: its lines with their steppers and discounts, the totals, the tender and, from the
// screen around it, the customer picker and the sale's actions.
import { memo, type ReactNode } from "react";
import { EmptyCartIcon, MinusIcon, PlusIcon } from "../../components/icons";
import { formatAmount, lineAmount, maxLineDiscount, typedAmount, type SaleTotals } from "../../lib/money";
import { TENDER_TYPES } from "../../lib/tenders";
import type { CartLine } from "../../lib/types";
import { itemCount, offersDiscount } from "./cartRules";

export interface CartPaneProps {
  cart: readonly CartLine[];
  totals: SaleTotals;
  tender: string;
  onTender: (tender: string) => void;
  // Both stay the same functions across renders, so that unchanged lines are not drawn again.
  onQuantity: (productId: string, quantity: number) => void;
  onDiscount: (productId: string, amount: number) => void;
  // While the sale on screen is being written (completed, held, or swapped for a held one), its lines
  // cannot change: what is stored is what the screen shows.
  locked?: boolean;
  // Shown under the tenders while the sale is on credit.
  customerPicker?: ReactNode;
  actions?: ReactNode;
}

// A line draws again only when it changed: adding to a long cart redraws one line, not all of them.
const Line = memo(function Line({
  line,
  onQuantity,
  onDiscount,
  locked,
}: { line: CartLine } & Pick<CartPaneProps, "onQuantity" | "onDiscount" | "locked">) {
  const { product, quantity, discountAmount } = line;
  const max = maxLineDiscount(line);
  return (
    <li className="cart-line">
      <div className="cart-line-main">
        <div className="cart-line-text">
          <div className="cart-line-name">{product.name}</div>
          <div className="cart-line-price">{formatAmount(product.sell_price ?? 0)} each</div>
        </div>
        <div className="qty-stepper">
          <button
            type="button"
            className="btn btn-secondary"
            aria-label="Decrease quantity"
            disabled={locked}
            onClick={() => onQuantity(product.id, quantity - 1)}
          >
            <MinusIcon />
          </button>
          <span className="qty-value">{quantity}</span>
          <button
            type="button"
            className="btn btn-secondary"
            aria-label="Increase quantity"
            disabled={locked}
            onClick={() => onQuantity(product.id, quantity + 1)}
          >
            <PlusIcon />
          </button>
        </div>
        <div className="cart-line-total">{formatAmount(lineAmount(line))}</div>
      </div>
      {offersDiscount(line) && (
        <label className="cart-line-discount">
          Discount
          <input
            type="number"
            min={0}
            max={max}
            step={0.01}
            placeholder="0.00"
            inputMode="decimal"
            disabled={locked}
            value={discountAmount === 0 ? "" : discountAmount}
            onChange={(e) => onDiscount(product.id, typedAmount(e.target.value))}
          />
          <span className="cart-line-discount-max">(max {formatAmount(max)})</span>
        </label>
      )}
    </li>
  );
});

export function CartPane({
  cart,
  totals,
  tender,
  onTender,
  onQuantity,
  onDiscount,
  locked = false,
  customerPicker,
  actions,
}: CartPaneProps) {
  return (
    <aside className="till-cart-pane">
      <div className="cart-header">
        <h2>Current sale</h2>
        <span className="cart-count">{itemCount(cart)}</span>
      </div>
      {cart.length === 0 ? (
        <div className="cart-empty">
          <EmptyCartIcon />
          <p className="cart-empty-hint">Cart is empty - search or scan a product to get started.</p>
        </div>
      ) : (
        <ul className="cart-list">
          {cart.map((line) => (
            <Line key={line.product.id} line={line} onQuantity={onQuantity} onDiscount={onDiscount} locked={locked} />
          ))}
        </ul>
      )}
      <div className="till-cart-footer">
        <div className="totals-block">
          <div className="totals-row">
            <span>Tax</span>
            <span>{formatAmount(totals.taxTotal)}</span>
          </div>
          {totals.discountTotal > 0 && (
            <div className="totals-row">
              <span>Discount</span>
              <span>-{formatAmount(totals.discountTotal)}</span>
            </div>
          )}
          <div className="totals-row total">
            <span>Total</span>
            <span>{formatAmount(totals.total)}</span>
          </div>
        </div>
        <div className="tender-toggle" role="group" aria-label="Tender type">
          {TENDER_TYPES.map(({ value, label }) => (
            <button
              key={value}
              type="button"
              className="btn btn-secondary"
              aria-pressed={tender === value}
              onClick={() => onTender(value)}
            >
              {label}
            </button>
          ))}
        </div>
        {customerPicker}
        <div className="cart-actions">{actions}</div>
      </div>
    </aside>
  );
}
