// Held sales on the till screen: the list (read when the screen opens, after every hold and after
// every resume), and the two actions. Both report a failure to the cashier; a failed listing is
// background work and only logged.
import { useCallback, useEffect, useRef, useState } from "react";
import type { ShowToast } from "../../components/Toasts";
import { pageLog } from "../../lib/log";
import { failureMessage } from "../../lib/session/account";
import type { CartLine } from "../../lib/types";
import { heldSalesOf, serializeCart, type HeldDatabase, type HeldSale } from "./heldSales";

export interface HeldSalesSetup {
  db: HeldDatabase;
  // The cart as it is now, and the way to replace it.
  cart: () => readonly CartLine[];
  setCart: (cart: readonly CartLine[]) => void;
  showToast: ShowToast;
}

export function useHeldSales({ db, cart, setCart, showToast }: HeldSalesSetup) {
  const store = heldSalesOf(db);
  const [list, setList] = useState<HeldSale[]>([]);
  const [holding, setHoldingState] = useState(false);
  // The button's flag is drawn a render later; a second press before then must already see it.
  const holdingNow = useRef(false);
  const setHolding = (on: boolean) => {
    holdingNow.current = on;
    setHoldingState(on);
  };
  // Of listings that overlap, the last one started wins; none lands after the screen has gone.
  const latest = useRef(0);
  const open = useRef(true);

  const refresh = useCallback(async () => {
    const round = ++latest.current;
    try {
      const sales = await store.list();
      if (open.current && round === latest.current) setList(sales);
    } catch (error) {
      pageLog.warn("Listing held sales failed", error);
    }
  }, [store]);

  useEffect(() => {
    open.current = true;
    void refresh();
    return () => {
      open.current = false;
    };
  }, [refresh]);

  const hold = async () => {
    const lines = cart();
    if (lines.length === 0 || holdingNow.current) return;
    setHolding(true);
    try {
      await store.hold(serializeCart(lines));
    } catch (error) {
      showToast(`Couldn't hold sale: ${failureMessage(error)}`, "error");
      return;
    } finally {
      setHolding(false);
    }
    setCart([]);
    void refresh();
    showToast("Sale held", "success");
  };

  const resume = async (sale: HeldSale) => {
    let resumed: CartLine[];
    try {
      resumed = await store.resume(sale, cart());
    } catch (error) {
      showToast(`Couldn't resume sale: ${failureMessage(error)}`, "error");
      void refresh();
      return;
    }
    setCart(resumed);
    void refresh();
    showToast("Sale resumed", "success");
  };

  return { list, holding, hold, resume };
}
