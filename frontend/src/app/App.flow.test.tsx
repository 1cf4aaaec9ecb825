// @vitest-environment happy-dom
// The root screen in a document: the screens it picks as the sign-in moves, with the native side
// scripted.
import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { EVENT_KEY } from "../testing/fakeBridge";
import { hashOf, installFakeTill, type FakeTill } from "../testing/fakeTill";

let till: FakeTill;
beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  till.uninstall();
});

const connectedStatus = {
  core: { connected: true, connecting: false, priority_status: [], downloading: null, streams: [] },
  dataFlow: {},
};

async function show() {
  vi.resetModules();
  // Both from the fresh modules: the provider's context must be the one the screens read.
  const { App } = await import("./App");
  const { ToastProvider } = await import("../components/Toasts");
  return render(
    <ToastProvider>
      <App />
    </ToastProvider>,
  );
}

it("names the till, signs in by PIN and shows the till once synchronisation is connected", async () => {
  till = installFakeTill({
    replies: [
      { status: 404, body: "" },
      {
        status: 200,
        body: JSON.stringify({ token: "t1", user: { id: 7, name: "Zawadi", role: "cashier", store: { id: 1 } } }),
      },
      { status: 200, body: JSON.stringify({ token: "sync" }) },
    ],
  });
  await show();
  fireEvent.change(screen.getByLabelText("Till name"), { target: { value: "  Front Counter  " } });
  fireEvent.click(screen.getByRole("button", { name: "Continue" }));
  expect(screen.getByRole("heading").textContent).toBe("Quorvel Till");
  expect(document.querySelector(".terminal-tag")!.textContent).toBe(
    `Front Counter · ${localStorage.getItem("zentic-desk-terminal-id")}`,
  );
  fireEvent.change(screen.getByLabelText("Phone number"), { target: { value: "0711000202" } });
  fireEvent.change(screen.getByLabelText("PIN"), { target: { value: "1111" } });
  fireEvent.click(screen.getByRole("button", { name: "Log in" }));
  await waitFor(() => expect(localStorage.getItem("zentic-desk-offline-session")).not.toBeNull());
  expect(screen.getByRole("button", { name: "Connecting..." }).hasAttribute("disabled")).toBe(true);
  act(() => till.emit(`sync-status:${EVENT_KEY}`, connectedStatus));
  await waitFor(() =>
    expect(document.querySelector(".till-identity-sub")!.textContent).toBe("Zawadi · cashier · Front Counter"),
  );
});

it("a failed log-out keeps the till screen and says why in a toast", async () => {
  localStorage.setItem("zentic-desk-terminal-name", "Front Counter");
  localStorage.setItem(
    "zentic-desk-offline-session",
    JSON.stringify({
      payloadToken: "t",
      user: { id: 7, name: "Zawadi", role: "cashier" },
      storeId: 1,
      savedAt: Date.now(),
    }),
  );
  till = installFakeTill({
    replies: [{ status: 404, body: "" }],
    users: [
      { id: 7, phone: "0711000202", name: "Zawadi", role: "cashier", pin_hash: hashOf("1111"), status: "active" },
    ],
  });
  till.failCommand("ostrel_disconnect", "Passed handle of wrong type");
  await show();
  expect(screen.getByRole("heading").textContent).toBe("Welcome back");
  fireEvent.change(screen.getByLabelText("PIN"), { target: { value: "1111" } });
  fireEvent.click(screen.getByRole("button", { name: "Continue" }));
  await waitFor(() => screen.getByRole("button", { name: "Log out" }));
  fireEvent.click(screen.getByRole("button", { name: "Log out" }));
  fireEvent.click(
    within(screen.getByRole("alertdialog", { name: "Log out?" })).getByRole("button", { name: "Log out" }),
  );
  await waitFor(() =>
    expect(document.querySelector(".toast-error")?.textContent).toBe("Couldn't log out: Passed handle of wrong type"),
  );
  expect(screen.queryByRole("alertdialog")).toBeNull();
  expect(screen.getByRole("button", { name: "Log out" })).toBeTruthy();
  expect(localStorage.getItem("zentic-desk-offline-session")).not.toBeNull();
});
