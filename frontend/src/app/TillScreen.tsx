// The screen on which the cashier sells: the frame (top bar, utility bar, drawers and dialogs) around
// the product search and the current sale. It holds the sale being built; the features it composes
// hold nothing of each other's. The cart lives in memory only: nothing of it reaches the database
// before the sale is completed or held.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { Drawer } from "../components/Drawer";
import { useToast } from "../components/Toasts";
import { CartPane } from "../features/cart/CartPane";
import {
  addToCart,
  cartTotals,
  resetForStoreChange,
  setLineDiscount,
  setLineQuantity,
  type CartChange,
  type SaleDraft,
} from "../features/cart/cartRules";
import { CustomerPicker } from "../features/customers/CustomerPicker";
import { TerminalSettings } from "../features/frame/TerminalSettings";
import type { HeldSale } from "../features/held/heldSales";
import { HeldSalesList, HoldSaleButton } from "../features/held/HeldSalesList";
import { useHeldSales } from "../features/held/useHeldSales";
import { CompleteSaleButton } from "../features/sale/CompleteSaleButton";
import { completeSale } from "../features/sale/completeSale";
import { FindSalePanel } from "../features/orders/FindSalePanel";
import { VoidPanel } from "../features/orders/VoidPanel";
import { PrinterSettings } from "../features/printer/PrinterSettings";
import { ShiftPanel } from "../features/shift/ShiftPanel";
import { BranchSwitcher } from "../features/switchers/BranchSwitcher";
import { CashierSwitcher } from "../features/switchers/CashierSwitcher";
import { TopBar } from "../features/frame/TopBar";
import { UtilityBar, type DrawerName } from "../features/frame/UtilityBar";
import {
  useAutomaticStoreChoice,
  useOnline,
  usePendingUploads,
  useSyncConnected,
  useTenantData,
  useTodayStats,
} from "../features/frame/useFrameData";
import { SearchPane } from "../features/search/SearchPane";
import type { TillDatabase } from "../lib/db";
import { printSaleReceipt } from "../lib/printer";
import { failureMessage } from "../lib/failureMessage";
import { useBusyFlag } from "../lib/useBusyFlag";
import type { ActiveCashier, CartLine, CustomerRef, Id, ProductHit, ShiftRecord, UserRecord } from "../lib/types";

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
  // The page's database object, or a test's own.
  database: TillDatabase;
}

// The tenant's id: the id of the user's tenant record, or the field itself.
export function tenantIdOf(user: UserRecord): Id | null {
  const tenant = user.tenant;
  if (tenant === null || tenant === undefined) return null;
  return typeof tenant === "object" ? tenant.id : tenant;
}

const NEW_SALE: SaleDraft = { cart: [], customer: null, tender: "cash" };

type Dialog = "logout" | "blocked" | null;

export function TillScreen(props: TillScreenProps) {
  const {
    user,
    terminalId,
    terminalName,
    onRenameTerminal,
    payloadToken,
    onDisconnect,
    activeStoreId,
    canSelectStore,
    onSwitchStore,
    switchingStore,
  } = props;
  const db = props.database;
  const { showToast } = useToast();
  const tenantId = tenantIdOf(user);
  const storeId = activeStoreId;

  // The sale being built. It is also kept in a ref, so that two changes before the next render (a
  // scanner's Enter right after a click) each see the one before.
  const [sale, setSaleState] = useState<SaleDraft>(NEW_SALE);
  const saleNow = useRef(sale);
  const update = useCallback((next: SaleDraft) => {
    saleNow.current = next;
    setSaleState(next);
  }, []);
  // The cashier who sells; the signed-in user until a cashier switch replaces it.
  const [cashier, setCashier] = useState<ActiveCashier>(() => ({
    id: user.id,
    phone: user.phone ?? null,
    name: user.name ?? null,
  }));
  // As the shift panel last reported it: selling, switching and log-out are gated on it, and wait
  // while an opening or closing is out.
  const [openShift, setOpenShift] = useState<ShiftRecord | null>(null);
  const [shiftBusy, setShiftBusy] = useState(false);
  // One press writes one sale.
  const { busy: completing, isBusy: isCompleting, setBusy: setCompleting } = useBusyFlag();

  const totals = useMemo(() => cartTotals(sale.cart), [sale.cart]);

  const held = useHeldSales({
    db,
    cart: () => saleNow.current.cart,
    setCart: (cart: readonly CartLine[]) => update({ ...saleNow.current, cart }),
    showToast,
    saleInProgress: isCompleting,
  });
  // A sale being completed, held or resumed was taken from the cart as it was when the write began,
  // and empties or replaces the cart once the write is over: until then the cart cannot change, or
  // what the screen shows would not be what is stored and printed.
  const { isBusy: isHolding } = held;
  const writing = useCallback(() => isCompleting() || isHolding(), [isCompleting, isHolding]);
  const locked = completing || held.busy;

  // A scanner's keys go where the focus is, and a pressed button keeps none (WebKit leaves it on the
  // document): after a press the search box takes it back, unless the cashier is typing elsewhere.
  const searchInput = useRef<HTMLInputElement>(null);
  const focusSearch = useCallback(() => {
    const active = document.activeElement;
    if (active !== searchInput.current && active?.matches("input, textarea, select, [contenteditable]")) return;
    searchInput.current?.focus();
  }, []);

  const apply = useCallback(
    (change: CartChange): boolean => {
      if (change.toast) showToast(change.toast, "error");
      if (change.cart !== saleNow.current.cart) update({ ...saleNow.current, cart: change.cart });
      return change.toast === null;
    },
    [showToast, update],
  );
  // Scans that came while a write was out, for the sale that follows it.
  const kept = useRef<ProductHit[]>([]);
  const add = useCallback(
    (hit: ProductHit) => {
      focusSearch();
      if (writing()) {
        kept.current.push(hit);
        return true;
      }
      return apply(addToCart(saleNow.current.cart, hit));
    },
    [apply, focusSearch, writing],
  );
  const setQuantity = useCallback(
    (productId: string, quantity: number) => {
      focusSearch();
      if (!writing()) apply(setLineQuantity(saleNow.current.cart, productId, quantity));
    },
    [apply, focusSearch, writing],
  );
  const setDiscount = useCallback(
    (productId: string, amount: number) => {
      if (!writing()) apply(setLineDiscount(saleNow.current.cart, productId, amount));
    },
    [apply, writing],
  );
  // Once no write is out any more, the kept scans go into the cart it left.
  const writeEnded = () => {
    if (writing()) return;
    for (const hit of kept.current.splice(0)) apply(addToCart(saleNow.current.cart, hit));
    focusSearch();
  };

  // A change of store, and the opening of the screen, start the sale afresh; the tender stays.
  useEffect(() => {
    kept.current = [];
    update(resetForStoreChange(saleNow.current));
  }, [storeId, update]);

  // The frame.
  const { tenant, stores } = useTenantData(db, tenantId);
  const { stats, refresh: refreshStats } = useTodayStats(db, tenantId, storeId);
  const pendingUploads = usePendingUploads(db);
  const online = useOnline();
  const syncConnected = useSyncConnected(db);
  useAutomaticStoreChoice({
    stores,
    activeStoreId,
    canSelectStore,
    onSwitchStore,
    onFailure: (message) => showToast(message, "error"),
  });

  const complete = () => {
    focusSearch();
    if (writing()) return;
    const now = saleNow.current;
    void completeSale(
      {
        ...now,
        totals: cartTotals(now.cart),
        tenantId,
        storeId,
        terminalId,
        terminalName,
        cashierId: cashier.id,
        shift: openShift,
        tenant,
      },
      {
        db,
        showToast,
        setCompleting,
        refreshStats,
        printReceipt: printSaleReceipt,
        clearSale: () => update({ ...saleNow.current, cart: [], customer: null }),
      },
    ).finally(writeEnded);
  };
  const hold = () => {
    focusSearch();
    void held.hold().finally(writeEnded);
  };
  const resume = (chosen: HeldSale) => {
    focusSearch();
    void held.resume(chosen).finally(writeEnded);
  };

  const [drawer, setDrawer] = useState<DrawerName | null>(null);
  const [dialog, setDialog] = useState<Dialog>(null);
  const [editedName, setEditedName] = useState(terminalName ?? "");
  const closeDrawer = () => setDrawer(null);
  const open = (which: DrawerName) => {
    if (which === "settings") setEditedName(terminalName ?? "");
    setDrawer(which);
  };

  const logOut = async () => {
    setDialog(null);
    try {
      await onDisconnect();
    } catch (error) {
      showToast(`Couldn't log out: ${failureMessage(error)}`, "error");
    }
  };

  const switchStore = (id: Id) => {
    onSwitchStore(id).catch((error: unknown) => showToast(`Couldn't switch store: ${failureMessage(error)}`, "error"));
  };
  const blocked = () => setDialog("blocked");

  const hasStore = storeId !== null && storeId !== undefined;
  const cartEmpty = sale.cart.length === 0;
  return (
    <main className="till-shell">
      <TopBar
        tenant={tenant}
        user={user}
        tillName={terminalName || terminalId}
        stats={stats}
        online={online}
        pendingUploads={pendingUploads}
        onLogOut={() => setDialog(openShift ? "blocked" : "logout")}
        logOutDisabled={shiftBusy}
        branchSwitcher={
          <BranchSwitcher
            stores={stores}
            activeStoreId={storeId}
            canSelectStore={canSelectStore}
            shiftOpen={openShift !== null}
            switching={switchingStore}
            onSwitch={switchStore}
            onBlocked={blocked}
            disabled={shiftBusy}
          />
        }
        cashierSwitcher={
          <CashierSwitcher
            db={db}
            active={cashier}
            onSwitch={setCashier}
            canSwitch={openShift === null}
            onBlocked={blocked}
            disabled={shiftBusy}
          />
        }
      />
      <UtilityBar
        shiftPanel={
          hasStore && tenantId !== null ? (
            <ShiftPanel
              payloadToken={payloadToken}
              tenantId={tenantId}
              storeId={storeId}
              terminalId={terminalId}
              cashierId={cashier.id}
              onShiftChange={setOpenShift}
              onBusyChange={setShiftBusy}
              syncConnected={syncConnected}
            />
          ) : null
        }
        heldCount={held.list.length}
        hasStore={hasStore}
        onOpen={open}
      />
      <div className="till-body">
        <SearchPane db={db} tenantId={tenantId} storeId={storeId} onAdd={add} locked={locked} inputRef={searchInput} />
        <CartPane
          cart={sale.cart}
          totals={totals}
          tender={sale.tender}
          onTender={(tender) => update({ ...saleNow.current, tender })}
          onQuantity={setQuantity}
          onDiscount={setDiscount}
          locked={locked}
          actions={
            <>
              <CompleteSaleButton
                cartEmpty={cartEmpty}
                completing={completing}
                cartBusy={held.busy}
                shiftOpen={openShift !== null}
                tender={sale.tender}
                hasCustomer={sale.customer !== null}
                onComplete={complete}
              />
              <HoldSaleButton disabled={cartEmpty || locked} onHold={hold} />
            </>
          }
          customerPicker={
            sale.tender === "credit" && tenantId !== null ? (
              <CustomerPicker
                db={db}
                tenantId={tenantId}
                payloadToken={payloadToken}
                value={sale.customer}
                onChange={(customer: CustomerRef | null) => update({ ...saleNow.current, customer })}
              />
            ) : null
          }
        />
      </div>
      <Drawer open={drawer === "held"} onClose={closeDrawer} title="Held sales">
        <HeldSalesList
          sales={held.list}
          onResume={(chosen) => {
            closeDrawer();
            resume(chosen);
          }}
        />
      </Drawer>
      <Drawer open={drawer === "void" && hasStore} onClose={closeDrawer} title="Void or refund a sale">
        {hasStore && <VoidPanel db={db} storeId={storeId} payloadToken={payloadToken} />}
      </Drawer>
      <Drawer open={drawer === "find" && hasStore} onClose={closeDrawer} title="Find a sale">
        {hasStore && <FindSalePanel db={db} storeId={storeId} payloadToken={payloadToken} tenant={tenant} />}
      </Drawer>
      <Drawer open={drawer === "settings"} onClose={closeDrawer} title="Terminal settings">
        <TerminalSettings
          name={editedName}
          onName={setEditedName}
          onSave={(name) => {
            onRenameTerminal(name);
            showToast("Till name updated", "success");
          }}
          printerSettings={<PrinterSettings />}
        />
      </Drawer>
      <ConfirmDialog
        open={dialog === "logout"}
        title="Log out?"
        message="You'll need to log back in to keep selling on this terminal."
        confirmLabel="Log out"
        danger
        onCancel={() => setDialog(null)}
        onConfirm={() => void logOut()}
      />
      <ConfirmDialog
        open={dialog === "blocked"}
        title="Close your shift first"
        message="You have an open shift on this terminal. Close it below before switching cashiers, switching branches, or logging out."
        confirmLabel="Got it"
        onConfirm={() => setDialog(null)}
      />
    </main>
  );
}
