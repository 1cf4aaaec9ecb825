// @vitest-environment happy-dom
// The two switchers of the top bar: the cashier form against the local users of a fake till, and
// the store menu.
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ActiveCashier, StoreOption } from "../../lib/types";
import { scriptedDatabase } from "../../testing/fakeDatabase";
import { hashOf, installFakeTill, usersRules, type FakeTill, type UserRow } from "../../testing/fakeTill";
import { BranchSwitcher, branchLabel, type BranchSwitcherProps } from "./BranchSwitcher";
import { CashierSwitcher, WRONG_CASHIER } from "./CashierSwitcher";

// The local users the switcher's database holds; the fake till checks their PINs.
const USERS: UserRow[] = [
  {
    id: "3",
    phone: "0711000203",
    name: "Kiprono Lagat",
    role: "cashier",
    pin_hash: hashOf("2222"),
    status: "active",
  },
  { id: "12", phone: "0711000209", name: null, role: "manager", pin_hash: hashOf("4321"), status: "active" },
];

let till: FakeTill;
beforeEach(() => {
  localStorage.clear();
  till = installFakeTill();
});
afterEach(() => {
  cleanup();
  till.uninstall();
});

const SIGNED_IN: ActiveCashier = { id: 7, phone: "0711000202", name: "Zawadi Njoroge" };

describe("the cashier switcher", () => {
  function show(canSwitch = true, active = SIGNED_IN) {
    const onSwitch = vi.fn();
    const onBlocked = vi.fn();
    const view = render(
      <CashierSwitcher
        db={scriptedDatabase(usersRules(USERS)).db}
        active={active}
        onSwitch={onSwitch}
        canSwitch={canSwitch}
        onBlocked={onBlocked}
      />,
    );
    return { onSwitch, onBlocked, view };
  }
  const fill = (phone: string, pin: string) => {
    fireEvent.change(screen.getByPlaceholderText("Phone number"), { target: { value: phone } });
    fireEvent.change(screen.getByPlaceholderText("PIN"), { target: { value: pin } });
  };
  const confirm = () => act(async () => void fireEvent.click(screen.getByRole("button", { name: "Confirm" })));
  const error = () => document.querySelector(".cashier-switch-error")?.textContent ?? null;

  it.each<[string, ActiveCashier, string]>([
    ["the name", SIGNED_IN, "Cashier: Zawadi Njoroge"],
    ["the phone without a name", { id: "12", phone: "0711000209", name: null }, "Cashier: 0711000209"],
    ["the id without either", { id: 7, phone: null, name: null }, "Cashier: #7"],
  ])("names the active cashier by %s", (_what, active, text) => {
    show(true, active);
    expect(document.querySelector(".cashier-switcher > span")!.textContent).toBe(text);
  });

  it("hands the till to the cashier whose phone and PIN match, with the phone as typed, and needs no back end", async () => {
    const { onSwitch } = show();
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    fill("0711000203", "2222");
    await confirm();
    expect(onSwitch.mock.calls).toEqual([[{ id: "3", phone: "0711000203", name: "Kiprono Lagat" }]]);
    expect(document.querySelector(".cashier-switch-form")).toBeNull();
    expect(till.sent).toEqual([]);
    // Opened again, the form starts empty.
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    expect((screen.getByPlaceholderText("Phone number") as HTMLInputElement).value).toBe("");
  });

  it.each([
    ["a wrong PIN", "0711000203", "9999"],
    ["the phone written with its country code", "+254711000203", "2222"],
    ["a phone nobody has", "0700000000", "2222"],
  ])("%s: one refusal, the form stays with its fields", async (_what, phone, pin) => {
    const { onSwitch } = show();
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    fill(phone, pin);
    await confirm();
    expect(error()).toBe(WRONG_CASHIER);
    expect(onSwitch).not.toHaveBeenCalled();
    expect((screen.getByPlaceholderText("Phone number") as HTMLInputElement).value).toBe(phone);
  });

  it("cancelled and opened again, keeps what was typed and the error", async () => {
    show();
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    fill("0711000203", "9999");
    await confirm();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(document.querySelector(".cashier-switch-form")).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    expect([
      (screen.getByPlaceholderText("Phone number") as HTMLInputElement).value,
      (screen.getByPlaceholderText("PIN") as HTMLInputElement).value,
      error(),
    ]).toEqual(["0711000203", "9999", WRONG_CASHIER]);
  });

  it("after five wrong PINs the limit's text shows, the right PIN included", async () => {
    const { onSwitch } = show();
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    for (let i = 0; i < 5; i += 1) {
      fill("0711000203", `000${i}`);
      await confirm();
    }
    fill("0711000203", "2222");
    await confirm();
    expect(error()).toMatch(/^Too many wrong PINs\. Try again in \d+ seconds\.$/);
    expect(onSwitch).not.toHaveBeenCalled();
  });

  it("a check that fails on its own says so", async () => {
    till.failCommand("verify_manager_pin", "the native side is gone");
    show();
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    fill("0711000203", "2222");
    await confirm();
    expect(error()).toBe("Couldn't check the PIN: the native side is gone");
  });

  it("with a shift open, Switch asks for it to be closed and opens nothing", () => {
    const { onBlocked } = show(false);
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    expect(onBlocked).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".cashier-switch-form")).toBeNull();
  });

  it("while a shift opens or closes, Switch and Confirm wait", () => {
    const onSwitch = vi.fn();
    const props = {
      db: scriptedDatabase(usersRules(USERS)).db,
      active: SIGNED_IN,
      onSwitch,
      canSwitch: true,
      onBlocked: vi.fn(),
    };
    const view = render(<CashierSwitcher {...props} disabled />);
    const button = (name: string) => screen.getByRole("button", { name }) as HTMLButtonElement;
    expect(button("Switch").disabled).toBe(true);
    view.rerender(<CashierSwitcher {...props} />);
    fireEvent.click(button("Switch"));
    view.rerender(<CashierSwitcher {...props} disabled />);
    expect([button("Confirm").disabled, button("Cancel").disabled]).toEqual([true, false]);
    view.rerender(<CashierSwitcher {...props} />);
    expect(button("Confirm").disabled).toBe(false);
  });

  // The form stays open while the cashier at the till opens a shift.
  it.each([
    ["before Confirm", true],
    ["while the check is out", false],
  ])("a shift opened %s refuses the switch as Switch would", async (_when, beforeConfirm) => {
    const onSwitch = vi.fn();
    const onBlocked = vi.fn();
    const props = { db: scriptedDatabase(usersRules(USERS)).db, active: SIGNED_IN, onSwitch, onBlocked };
    const view = render(<CashierSwitcher {...props} canSwitch />);
    fireEvent.click(screen.getByRole("button", { name: "Switch" }));
    fill("0711000203", "2222");
    if (beforeConfirm) view.rerender(<CashierSwitcher {...props} canSwitch={false} />);
    fireEvent.click(screen.getByRole("button", { name: "Confirm" }));
    if (!beforeConfirm) view.rerender(<CashierSwitcher {...props} canSwitch={false} />);
    await act(async () => {});
    expect(onSwitch).not.toHaveBeenCalled();
    expect(onBlocked).toHaveBeenCalledTimes(1);
    expect(till.native().filter((c) => c.startsWith("verify_manager_pin"))).toHaveLength(beforeConfirm ? 0 : 1);
  });
});

describe("the branch switcher", () => {
  const STORES: StoreOption[] = [
    { id: 1, name: "Nyota Duka Kilele" },
    { id: 2, name: "Nyota Duka Mto" },
  ];
  function show(props: Partial<BranchSwitcherProps> = {}) {
    const all: BranchSwitcherProps = {
      stores: STORES,
      activeStoreId: 1,
      canSelectStore: true,
      shiftOpen: false,
      switching: false,
      onSwitch: vi.fn(),
      onBlocked: vi.fn(),
      ...props,
    };
    render(<BranchSwitcher {...all} />);
    return all;
  }
  const items = () =>
    [...document.querySelectorAll(".branch-switcher-menu .branch-switcher-item")].map(
      (b) => `${b.className}: ${b.textContent}`,
    );

  it.each<[string, StoreOption[], number | string | null, string]>([
    ["the active store's name", STORES, 2, "Nyota Duka Mto"],
    ["the id as text", STORES, "2", "Nyota Duka Mto"],
    ["no store yet", STORES, null, "Select a branch"],
    ["a store not in the list", STORES, 9, "Store #9"],
    ["a store without a name", [{ id: 9, name: "" }], 9, "Store #9"],
  ])("is labelled with %s", (_what, stores, active, label) => {
    expect(branchLabel(stores, active)).toBe(label);
  });

  it("a user with a fixed store sees only its name", () => {
    show({ canSelectStore: false });
    expect(document.querySelector(".branch-tag")!.textContent).toBe("Nyota Duka Kilele");
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("lists the stores by name, marks the active one, and switches only to another", () => {
    const props = show();
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Kilele" }));
    expect(items()).toEqual([
      "branch-switcher-item is-active: Nyota Duka Kilele",
      "branch-switcher-item: Nyota Duka Mto",
    ]);
    fireEvent.click(screen.getAllByRole("button", { name: "Nyota Duka Kilele" })[1]);
    expect(document.querySelector(".branch-switcher-menu")).toBeNull();
    expect(props.onSwitch).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Kilele" }));
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Mto" }));
    expect(vi.mocked(props.onSwitch).mock.calls).toEqual([[2]]);
    // The button closes the menu as it opened it.
    const toggle = document.querySelector(".branch-switcher > button")!;
    fireEvent.click(toggle);
    fireEvent.click(toggle);
    expect(document.querySelector(".branch-switcher-menu")).toBeNull();
  });

  it("while a shift opens or closes the button and the menu wait; a shift opened with the menu open refuses the switch", () => {
    const props: BranchSwitcherProps = {
      stores: STORES,
      activeStoreId: 1,
      canSelectStore: true,
      shiftOpen: false,
      switching: false,
      onSwitch: vi.fn(),
      onBlocked: vi.fn(),
    };
    const disabled = () =>
      [...document.querySelectorAll<HTMLButtonElement>(".branch-switcher button")].map((b) => b.disabled);
    const view = render(<BranchSwitcher {...props} />);
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Kilele" }));
    view.rerender(<BranchSwitcher {...props} disabled />);
    expect(disabled()).toEqual([true, true, true]);
    view.rerender(<BranchSwitcher {...props} />);
    expect(disabled()).toEqual([false, false, false]);
    view.rerender(<BranchSwitcher {...props} shiftOpen />);
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Mto" }));
    expect(props.onSwitch).not.toHaveBeenCalled();
    expect(props.onBlocked).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".branch-switcher-menu")).toBeNull();
  });

  it("without stores the menu says so; while switching the button waits; with a shift open it asks first", () => {
    const props = show({ stores: [], activeStoreId: null });
    fireEvent.click(screen.getByRole("button", { name: "Select a branch" }));
    expect(document.querySelector(".branch-switcher-menu")!.textContent).toBe("No stores found yet.");
    cleanup();
    show({ switching: true });
    expect((screen.getByRole("button", { name: "Switching..." }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    const blocked = show({ shiftOpen: true });
    fireEvent.click(screen.getByRole("button", { name: "Nyota Duka Kilele" }));
    expect(blocked.onBlocked).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".branch-switcher-menu")).toBeNull();
    expect(props.onSwitch).not.toHaveBeenCalled();
  });
});
