// @vitest-environment happy-dom
// The root screen started on a local storage that holds records this page cannot read: each is
// taken out, with a warning that carries nothing of it, and the till opens as if it were not there.
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { hashOf, installFakeTill, type FakeTill } from "../testing/fakeTill";

const SESSION_KEY = "zentic-desk-offline-session";
const LOCKOUT_KEY = "zentic-desk-pin-lockout";
const TOKEN = "jwt-secret-7f3a";

let till: FakeTill;
let warned: unknown[][];
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("zentic-desk-terminal-name", "Front Counter");
  warned = [];
  vi.spyOn(console, "warn").mockImplementation((...line) => void warned.push(line));
  till = installFakeTill({
    replies: [{ status: 404, body: "" }],
    users: [
      { id: 7, phone: "0711000202", name: "Zawadi", role: "cashier", pin_hash: hashOf("1111"), status: "active" },
    ],
  });
});
afterEach(() => {
  cleanup();
  till.uninstall();
  vi.restoreAllMocks();
});

async function show() {
  vi.resetModules();
  const { App } = await import("./App");
  const { ToastProvider } = await import("../components/Toasts");
  return render(
    <ToastProvider>
      <App />
    </ToastProvider>,
  );
}

const session = (fields: Record<string, unknown> = {}) =>
  JSON.stringify({
    payloadToken: TOKEN,
    user: { id: 7, name: "Zawadi", role: "cashier", store: { id: 1 } },
    storeId: 1,
    savedAt: Date.now(),
    ...fields,
  });
const REMOVED = [["[Ostrel]: The stored saved sign-in could not be read and was removed"]];

it.each<[string, "Welcome back" | "Quorvel Till", "kept" | "removed", string]>([
  ["an empty object", "Quorvel Till", "removed", "{}"],
  ["null", "Quorvel Till", "removed", "null"],
  ["a list", "Quorvel Till", "removed", `[${session()}]`],
  ["a text", "Quorvel Till", "removed", JSON.stringify(session())],
  ["no user", "Quorvel Till", "removed", session({ user: undefined })],
  ["a user without an id", "Quorvel Till", "removed", session({ user: { name: "Zawadi" } })],
  [
    "a user whose name is an object",
    "Quorvel Till",
    "removed",
    session({ user: { id: 7, name: { first: "Zawadi" } } }),
  ],
  ["a user whose store has no id", "Quorvel Till", "removed", session({ user: { id: 7, store: { name: "Kilele" } } })],
  ["no time of saving", "Quorvel Till", "removed", session({ savedAt: undefined })],
  ["a time of saving as text", "Quorvel Till", "removed", session({ savedAt: String(Date.now()) })],
  ["a store id as text", "Quorvel Till", "removed", session({ storeId: "1" })],
  ["a token that is not a text", "Quorvel Till", "removed", session({ payloadToken: 42 })],
  ["a sound record", "Welcome back", "kept", session()],
  ["a user of only an id", "Welcome back", "kept", session({ user: { id: "7" }, storeId: null })],
  ["text that is not JSON", "Quorvel Till", "kept", "{payloadToken"],
])("a saved sign-in of %s: the till opens on %s, the record %s", async (_case, heading, left, text) => {
  localStorage.setItem(SESSION_KEY, text);
  await show();
  expect(screen.getByRole("heading").textContent).toBe(heading);
  expect(localStorage.getItem(SESSION_KEY)).toBe(left === "kept" ? text : null);
  expect(warned).toEqual(left === "kept" ? [] : REMOVED);
  expect(JSON.stringify(warned)).not.toContain(TOKEN);
});

// Five wrong PINs, as a count the page cannot read: the user must not be refused for good.
it.each([
  ["a count as text", { 7: { failures: "5", until: 8.64e15 } }],
  ["an entry that is a number", { 7: 5, 2: { failures: 1, until: 0 } }],
  ["a list", [{ failures: 9, until: 8.64e15 }]],
])("a count of wrong PINs of %s is removed, and the right PIN resumes the sign-in", async (_case, record) => {
  localStorage.setItem(SESSION_KEY, session());
  localStorage.setItem(LOCKOUT_KEY, JSON.stringify(record));
  await show();
  fireEvent.change(screen.getByLabelText("PIN"), { target: { value: "1111" } });
  fireEvent.click(screen.getByRole("button", { name: "Continue" }));
  await waitFor(() => screen.getByRole("button", { name: "Log out" }));
  expect(localStorage.getItem(LOCKOUT_KEY)).toBeNull();
  expect(warned[0]).toEqual(["[Ostrel]: The stored count of wrong PINs could not be read and was removed"]);
});
