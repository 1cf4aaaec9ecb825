// @vitest-environment happy-dom
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { assertNotLocked, PIN_LOCKOUT_KEY, recordPinResult } from "./pinLockout";

const T0 = Date.UTC(2026, 11, 16, 9, 0, 0);
let warned: unknown[][];
beforeEach(() => {
  localStorage.clear();
  warned = [];
  vi.spyOn(console, "warn").mockImplementation((...line) => void warned.push(line));
});
afterEach(() => vi.restoreAllMocks());

// Whatever the stored count said, the user gets the five free tries and no more.
it.each([
  ["a negative count", { 7: { failures: -1000, until: 0 } }],
  ["a count with a fraction", { 7: { failures: 4.5, until: 0 } }],
  ["a count as text", { 7: { failures: "4", until: 0 } }],
  ["a wait as text", { 7: { failures: 5, until: "later" } }],
  ["a wait without an end", { 7: { failures: 5, until: null } }],
  ["another user's entry that is a number", { 7: { failures: 4, until: 0 }, 5: 3 }],
])("a stored record with %s is removed and counts as none", (_case, record) => {
  localStorage.setItem(PIN_LOCKOUT_KEY, JSON.stringify(record));
  for (let wrong = 0; wrong < 5; wrong++) {
    expect(() => assertNotLocked(7, T0)).not.toThrow();
    recordPinResult(7, false, T0);
  }
  expect(() => assertNotLocked(7, T0)).toThrow("Too many wrong PINs. Try again in 30 seconds.");
  expect(warned).toEqual([["[Ostrel]: The stored count of wrong PINs could not be read and was removed"]]);
});
