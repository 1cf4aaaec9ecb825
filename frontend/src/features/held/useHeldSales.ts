// Held sales on the till screen: the list (read when the screen opens, after every hold and after
// every resume), and the two actions. Both report a failure to the cashier; a failed listing is
// background work and only logged.
//
// A hold or resume takes the cart as it is when it starts and changes it when it ends. Neither starts
// while the sale is being completed (`saleInProgress`), nor while the other is out (`busy`), and the
// screen starts no sale while one of them is: a cart that is sold and held at once could be sold twice.
import { useCallback, useState } from "react";
import type { ShowToast } from "../../components/Toasts";
import { pageLog } from "../../lib/log";
import { failureMessage } from "../../lib/failureMessage";
import { useBusyFlag } from "../../lib/useBusyFlag";
import { useLatestQuery } from "../../lib/useLatestQuery";
import type { CartLine } from "../../lib/types";
import { heldSalesOf, serializeCart, type HeldDatabase, type HeldSale } from "./heldSales";

export interface HeldSalesSetup {
  db: HeldDatabase;
  // The cart as it is now, and the way to replace it.
  cart: () => readonly CartLine[];
  setCart: (cart: readonly CartLine[]) => void;
  showToast: ShowToast;
  saleInProgress: () => boolean;
}

const NONE: HeldSale[] = [];
const warn = (error: unknown) => pageLog.warn("Listing held sales failed", error);

export function useHeldSales({ db, cart, setCart, showToast, saleInProgress }: HeldSalesSetup) {
  const store = heldSalesOf(db);
  // Listed when the screen opens and again for each round; of listings that overlap, the last one
  // started wins, and a failed one leaves the list as it was.
  const [round, setRound] = useState(0);
  const list = useLatestQuery(String(round), () => store.list(), NONE, warn).value;
  const refresh = useCallback(() => setRound((r) => r + 1), []);
  const { busy, isBusy, setBusy } = useBusyFlag();
  const mayStart = () => !isBusy() && !saleInProgress();

  const hold = async () => {
    const lines = cart();
    if (lines.length === 0 || !mayStart()) return;
    setBusy(true);
    try {
      await store.hold(serializeCart(lines));
    } catch (error) {
      showToast(`Couldn't hold sale: ${failureMessage(error)}`, "error");
      return;
    } finally {
      setBusy(false);
    }
    setCart([]);
    refresh();
    showToast("Sale held", "success");
  };

  const resume = async (sale: HeldSale) => {
    if (!mayStart()) return;
    setBusy(true);
    let resumed: CartLine[];
    try {
      resumed = await store.resume(sale, cart());
    } catch (error) {
      showToast(`Couldn't resume sale: ${failureMessage(error)}`, "error");
      refresh();
      return;
    } finally {
      setBusy(false);
    }
    setCart(resumed);
    refresh();
    showToast("Sale resumed", "success");
  };

  return { list, busy, isBusy, hold, resume };
}
