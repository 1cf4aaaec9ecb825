// @vitest-environment happy-dom
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import {
  clearOfflineSession,
  loadOfflineSession,
  OFFLINE_SESSION_KEY,
  readOfflineSession,
  saveOfflineSession,
  setOfflineSessionStore,
} from "./offlineSession";

const NOW = Date.UTC(2026, 11, 16, 9, 0, 0);
const DAY = 86_400_000;
const user = { id: 7, name: "Zawadi Njoroge", store: { id: 1, name: "Kilele" }, extra: [1, 2] };

beforeEach(() => {
  localStorage.clear();
  vi.useFakeTimers({ toFake: ["Date"] });
  vi.setSystemTime(NOW);
});
afterEach(() => vi.useRealTimers());

it("is stored with its members in order, the user whole, and read back", () => {
  // A caller's record with its members in another order and one too many.
  saveOfflineSession("tok", { store: 3, name: "N", id: 9 }, undefined);
  expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBe(
    `{"payloadToken":"tok","user":{"store":3,"name":"N","id":9},"storeId":null,"savedAt":${NOW}}`,
  );
  saveOfflineSession("tok2", user, 1);
  expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBe(
    `{"payloadToken":"tok2","user":${JSON.stringify(user)},"storeId":1,"savedAt":${NOW}}`,
  );
  expect(readOfflineSession()).toEqual({ payloadToken: "tok2", user, storeId: 1, savedAt: NOW });
});

it.each([
  ["just saved", 0, true],
  ["exactly 24 hours old", DAY, true],
  ["one millisecond older", DAY + 1, false],
  ["saved in the future", -DAY, true],
])("a saved sign-in %s: offered %s", (_case, age, offered) => {
  saveOfflineSession("tok", user, 1);
  vi.setSystemTime(NOW + age);
  expect(loadOfflineSession() !== null).toBe(offered);
  expect(localStorage.getItem(OFFLINE_SESSION_KEY) !== null).toBe(offered);
  // read applies no age rule
  if (offered) expect(readOfflineSession()?.savedAt).toBe(NOW);
});

it.each(["{not json", "", "undefined"])("stored text %j is neither offered nor removed", (text) => {
  localStorage.setItem(OFFLINE_SESSION_KEY, text);
  expect(loadOfflineSession()).toBeNull();
  expect(readOfflineSession()).toBeNull();
  expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBe(text);
});

it("a record saved earlier, in any member order, still reads", () => {
  const earlier = `{"savedAt":${NOW},"storeId":2,"user":{"id":3},"payloadToken":"plain"}`;
  localStorage.setItem(OFFLINE_SESSION_KEY, earlier);
  expect(loadOfflineSession()).toEqual({ payloadToken: "plain", user: { id: 3 }, storeId: 2, savedAt: NOW });
});

it("a store switch replaces the store and keeps the time; with none saved it writes nothing", () => {
  setOfflineSessionStore(4);
  expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBeNull();
  saveOfflineSession("tok", user, null);
  vi.setSystemTime(NOW + 5000);
  setOfflineSessionStore(4);
  expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBe(
    `{"payloadToken":"tok","user":${JSON.stringify(user)},"storeId":4,"savedAt":${NOW}}`,
  );
  clearOfflineSession();
  expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBeNull();
});
