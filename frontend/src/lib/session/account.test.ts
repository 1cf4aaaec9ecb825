// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DB_HANDLE } from "../../testing/fakeBridge";
import { OFFLINE, type Reply } from "../../testing/fakeHttp";
import { installFakeTill, type FakeTill } from "../../testing/fakeTill";
import { API_BASE_URL, SYNC_SERVICE_URL } from "../config";
import { failureMessage } from "../failureMessage";
import { OFFLINE_SESSION_KEY } from "./offlineSession";

let till: FakeTill;
async function services() {
  vi.resetModules();
  const { getDatabase } = await import("../db");
  return {
    ...(await import("./sync")),
    ...(await import("./account")),
    ...(await import("./offlineSession")),
    db: getDatabase(),
  };
}
beforeEach(() => localStorage.clear());
afterEach(() => till.uninstall());

const json = (status: number, value: unknown): Reply => ({ status, body: JSON.stringify(value) });
const connect = (token: string, storeId: unknown) =>
  `ostrel_connect ${JSON.stringify({ nativeHandle: DB_HANDLE, apiBaseUrl: API_BASE_URL, ostrelUrl: SYNC_SERVICE_URL, payloadToken: token, storeId })}`;
const DISCONNECT = `ostrel_disconnect {"nativeHandle":${DB_HANDLE}}`;
const requests = () =>
  till.sent.map(
    (s) =>
      `${s.method} ${s.url.slice(API_BASE_URL.length)} ${s.headers.Authorization ?? s.headers.authorization ?? "-"}`,
  );

describe("connectSync", () => {
  it.each([
    [
      "checks the token, then connects",
      3,
      {},
      [json(200, { token: "sync" })],
      ["GET /api/ostrel/token?storeId=3 JWT tok"],
      [connect("tok", 3)],
    ],
    [
      "sends an absent store as null",
      undefined,
      {},
      [json(200, { token: "sync" })],
      ["GET /api/ostrel/token JWT tok"],
      [connect("tok", null)],
    ],
    ["with skipPreflight sends no request", 3, { skipPreflight: true }, [], [], [connect("tok", 3)]],
    ["with skipPreflight and no store", null, { skipPreflight: true }, [], [], [connect("tok", null)]],
  ])("%s", async (_case, storeId, options, replies, sent, native) => {
    till = installFakeTill({ replies });
    const s = await services();
    await s.connectSync(s.db, "tok", storeId as number | undefined, options);
    expect(requests()).toEqual(sent);
    expect(till.native()).toEqual(native);
  });

  it.each([
    [
      "a refused token check",
      json(403, { error: "Store not permitted for this user" }),
      "Store not permitted for this user",
    ],
    ["a token check answered in HTML", { status: 500, body: "<html>" }, "Ostrel token fetch failed (HTTP 500)"],
    ["no network", { status: OFFLINE, body: "error sending request" }, "error sending request"],
  ])("after %s sends no ostrel_connect", async (_case, reply, message) => {
    till = installFakeTill({ replies: [reply] });
    const s = await services();
    const failure = await s.connectSync(s.db, "tok", 1).catch((e: unknown) => e);
    expect(failureMessage(failure)).toBe(message);
    expect(till.native()).toEqual([]);
  });

  it("fails with the database's failure when it did not open, and sends nothing", async () => {
    till = installFakeTill();
    till.setOverride((variant) => {
      if (variant === "OpenDatabase") throw "SQLite: could not open";
    });
    const s = await services();
    await expect(s.connectSync(s.db, "tok", 1, { skipPreflight: true })).rejects.toBe("SQLite: could not open");
    await expect(s.disconnectSync(s.db)).rejects.toBe("SQLite: could not open");
    expect(till.native()).toEqual([]);
  });
});

it("synchronisation starts and stops for the database it is given", async () => {
  till = installFakeTill();
  const s = await services();
  const given = { init: async () => {}, nativeHandle: 42 };
  await s.connectSync(given, "tok", 3, { skipPreflight: true });
  await s.disconnectSync(given);
  expect(till.native()).toEqual([
    connect("tok", 3).replace(`"nativeHandle":${DB_HANDLE}`, '"nativeHandle":42'),
    'ostrel_disconnect {"nativeHandle":42}',
  ]);
});

describe("signInOnline", () => {
  const user = { id: 7, name: "Zawadi", role: "cashier", store: { id: 1 } };
  it.each([
    ["a user with a fixed store", json(200, { token: "t1", user }), 1],
    ["a user whose store is a bare id", json(200, { token: "t1", user: { ...user, store: 2 } }), 2],
    ["a user without a fixed store", json(200, { token: "t1", user: { ...user, store: null } }), null],
  ])("%s connects with that store and saves the sign-in", async (_case, reply, storeId) => {
    till = installFakeTill({ replies: [reply, json(200, { token: "sync" })] });
    const s = await services();
    const heard: unknown[] = [];
    await s.signInOnline(s.db, { mode: "pin", phone: "0711000202", pin: "1111" }, (r, store) =>
      heard.push([r.payloadToken, store]),
    );
    expect(heard).toEqual([["t1", storeId]]);
    expect(till.sent[0].body).toBe('{"phone":"0711000202","pin":"1111"}');
    expect(till.native()).toEqual([connect("t1", storeId)]);
    expect(s.readOfflineSession()).toMatchObject({ payloadToken: "t1", storeId });
  });

  it.each([
    [
      "a refused sign-in",
      [json(401, { errors: [{ message: "The email or password provided is incorrect." }] })],
      "The email or password provided is incorrect.",
      0,
    ],
    ["a reply without the user", [json(200, { token: "t1" })], "Sign-in reply did not include the user", 0],
    [
      "a reply whose user has no id",
      [json(200, { token: "t1", user: { name: "Zawadi" } })],
      "Sign-in reply did not include the user",
      0,
    ],
    [
      "a refused token check",
      [json(200, { token: "t1", user }), json(403, { error: "Sync access refused for this branch" })],
      "Sync access refused for this branch",
      0,
    ],
    [
      "a failing ostrel_connect",
      [json(200, { token: "t1", user }), json(200, { token: "sync" })],
      "Handle 1 is not valid for the caller.",
      1,
    ],
  ])("%s saves nothing", async (_case, replies, message, connects) => {
    till = installFakeTill({ replies });
    till.failCommand("ostrel_connect", "Handle 1 is not valid for the caller.");
    const s = await services();
    const failure = await s
      .signInOnline(s.db, { mode: "password", email: "zawadi@nyota-duka.test", password: "x" }, () => {})
      .catch((e: unknown) => e);
    expect(failureMessage(failure)).toBe(message);
    expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBeNull();
    expect(till.calls.filter((c) => c.command === "ostrel_connect")).toHaveLength(connects);
  });
});

describe("switchStore", () => {
  const saved = () => {
    localStorage.setItem(
      OFFLINE_SESSION_KEY,
      JSON.stringify({ payloadToken: "tok", user: { id: 2 }, storeId: 1, savedAt: 5 }),
    );
  };

  it("stops, checks the new store's token, connects and notes the store", async () => {
    till = installFakeTill({ replies: [json(200, { token: "sync" })] });
    saved();
    const s = await services();
    await s.switchStore(s.db, "tok", 1, 2);
    expect(till.native()).toEqual([DISCONNECT, connect("tok", 2)]);
    expect(requests()).toEqual(["GET /api/ostrel/token?storeId=2 JWT tok"]);
    expect(s.readOfflineSession()).toEqual({ payloadToken: "tok", user: { id: 2 }, storeId: 2, savedAt: 5 });
  });

  it.each([
    [
      "the token check",
      [json(403, { error: "Store not permitted for this user" })],
      "Store not permitted for this user",
    ],
    ["no network", [{ status: OFFLINE, body: "error sending request" }], "error sending request"],
  ])(
    "failing at %s connects the former store again, unchecked, and passes the failure on",
    async (_case, replies, message) => {
      till = installFakeTill({ replies });
      saved();
      const s = await services();
      const failure = await s.switchStore(s.db, "tok", 1, 2).catch((e: unknown) => e);
      expect(failureMessage(failure)).toBe(message);
      expect(till.native()).toEqual([DISCONNECT, connect("tok", 1)]);
      expect(till.sent).toHaveLength(1);
      expect(s.readOfflineSession()?.storeId).toBe(1);
    },
  );

  it("a failing stop connects nothing", async () => {
    till = installFakeTill();
    till.failCommand("ostrel_disconnect", "Passed handle of wrong type");
    const s = await services();
    await expect(s.switchStore(s.db, "tok", 1, 2)).rejects.toBe("Passed handle of wrong type");
    expect(till.calls.filter((c) => c.command === "ostrel_connect")).toEqual([]);
  });
});

it.each([
  ["a stop that works forgets the saved sign-in", undefined, null],
  ["a failing stop keeps it", "Passed handle of wrong type", "kept"],
])("logout: %s", async (_case, failure, left) => {
  till = installFakeTill();
  if (failure) till.failCommand("ostrel_disconnect", failure);
  localStorage.setItem(OFFLINE_SESSION_KEY, "kept");
  const s = await services();
  const outcome = await s.logout(s.db).then(
    () => "done",
    (e: unknown) => e,
  );
  expect(outcome).toBe(failure ?? "done");
  expect(localStorage.getItem(OFFLINE_SESSION_KEY)).toBe(left);
  expect(till.native()).toEqual([DISCONNECT]);
});
