import { afterEach, describe, expect, it } from "vitest";
import { installFakeHttp, type FakeHttp, type Reply } from "../testing/fakeHttp";
import * as backend from "./backend";
import { API_BASE_URL, UPDATE_BUCKET_URL } from "./config";

let http: FakeHttp | undefined;
afterEach(() => http?.uninstall());

const json = (status: number, value: unknown): Reply => ({ status, body: JSON.stringify(value) });
const notJson: Reply = { status: 0, body: "<html>bad gateway</html>" };
const withStatus = (reply: Reply, status: number): Reply => ({ ...reply, status });

// Runs one request against a scripted reply: { value } or { error } with the failure's message.
async function run(reply: Reply, call: () => Promise<unknown>) {
  http = installFakeHttp(reply);
  try {
    return { value: await call() };
  } catch (error) {
    return { error: error instanceof Error ? error.message : error };
  }
}

const user = { id: 7, name: "Zawadi", store: { id: 1 } };
const both = { errors: [{ message: "Invalid credentials" }, { message: "second" }], error: "plain error" };

describe.each([
  [
    "loginWithPassword",
    () => backend.loginWithPassword("zawadi@nyota-duka.test", "pw"),
    "Login failed",
    "Payload login response did not include a token",
    "Invalid credentials",
  ],
  [
    "loginWithPin",
    () => backend.loginWithPin("0711 000 202", "1111"),
    "PIN login failed",
    "PIN login response did not include a token",
    "plain error",
  ],
])("%s", (_name, call, fallback, noToken, fromBoth) => {
  it.each([
    [json(200, { token: "t-1", user, exp: 1 }), { value: { payloadToken: "t-1", user } }],
    [json(201, { token: "t-1" }), { value: { payloadToken: "t-1", user: undefined } }],
    [json(200, { token: "", user }), { error: noToken }],
    [json(200, { token: null, user }), { error: noToken }],
    [json(200, { user }), { error: noToken }],
    [withStatus(notJson, 200), { error: noToken }],
    [json(401, both), { error: fromBoth }],
    [json(401, { error: "" }), { error: "" }],
    [json(401, { error: null }), { error: `${fallback} (HTTP 401)` }],
    [json(403, {}), { error: `${fallback} (HTTP 403)` }],
    [withStatus(notJson, 502), { error: `${fallback} (HTTP 502)` }],
    [json(300, { token: "t" }), { error: `${fallback} (HTTP 300)` }],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, call)).toEqual(outcome);
  });
});

describe("the requests as sent", () => {
  const jwt = { Authorization: "JWT tok en" };
  const withBody = { "content-type": "application/json", authorization: "JWT tok en" };
  const noAuthBody = { "content-type": "application/json" };
  const lower = (h: Record<string, string>) =>
    Object.fromEntries(Object.entries(h).map(([k, v]) => [k.toLowerCase(), v]));
  it.each([
    [
      'loginWithPassword("a@b.test", "p\\"w")',
      () => backend.loginWithPassword("a@b.test", 'p"w'),
      "POST",
      "/api/users/login",
      noAuthBody,
      '{"email":"a@b.test","password":"p\\"w"}',
    ],
    [
      'loginWithPin("0711000202", "1111")',
      () => backend.loginWithPin("0711000202", "1111"),
      "POST",
      "/api/auth/pin-login",
      noAuthBody,
      '{"phone":"0711000202","pin":"1111"}',
    ],
    [
      'fetchSyncToken("tok en", 3)',
      () => backend.fetchSyncToken("tok en", 3),
      "GET",
      "/api/ostrel/token?storeId=3",
      lower(jwt),
      null,
    ],
    [
      'fetchSyncToken("tok en", 0)',
      () => backend.fetchSyncToken("tok en", 0),
      "GET",
      "/api/ostrel/token?storeId=0",
      lower(jwt),
      null,
    ],
    [
      'fetchSyncToken("tok en", null)',
      () => backend.fetchSyncToken("tok en", null),
      "GET",
      "/api/ostrel/token",
      lower(jwt),
      null,
    ],
    ['fetchSyncToken("tok en")', () => backend.fetchSyncToken("tok en"), "GET", "/api/ostrel/token", lower(jwt), null],
    [
      'fetchSyncToken("tok en", "1&storeId=2")',
      () => backend.fetchSyncToken("tok en", "1&storeId=2"),
      "GET",
      "/api/ostrel/token?storeId=1%26storeId%3D2",
      lower(jwt),
      null,
    ],
    [
      'authorizeOrderStatus("tok en", "5b0c9f3e-0d7a-4b1e-9c1a-2f3e4d5c6b7a", "voided", 12, "2580")',
      () => backend.authorizeOrderStatus("tok en", "5b0c9f3e-0d7a-4b1e-9c1a-2f3e4d5c6b7a", "voided", 12, "2580"),
      "POST",
      "/api/orders/5b0c9f3e-0d7a-4b1e-9c1a-2f3e4d5c6b7a/authorize-status",
      withBody,
      '{"status":"voided","managerId":12,"pin":"2580"}',
    ],
    [
      'authorizeOrderStatus("tok en", "../users/1?x=", "voided", "12", "2580")',
      () => backend.authorizeOrderStatus("tok en", "../users/1?x=", "voided", "12", "2580"),
      "POST",
      "/api/orders/..%2Fusers%2F1%3Fx%3D/authorize-status",
      withBody,
      '{"status":"voided","managerId":"12","pin":"2580"}',
    ],
    [
      'settleOrder("tok en", 41, 12, "2580")',
      () => backend.settleOrder("tok en", 41, 12, "2580"),
      "POST",
      "/api/orders/41/settle",
      withBody,
      '{"managerId":12,"pin":"2580"}',
    ],
    [
      'settleOrder("tok en", "a/b", 12, "2580")',
      () => backend.settleOrder("tok en", "a/b", 12, "2580"),
      "POST",
      "/api/orders/a%2Fb/settle",
      withBody,
      '{"managerId":12,"pin":"2580"}',
    ],
    [
      'findOpenShift("tok en", "till-1a2b3c4d", 7)',
      () => backend.findOpenShift("tok en", "till-1a2b3c4d", 7),
      "GET",
      "/api/shifts?where%5Bterminal%5D%5Bequals%5D=till-1a2b3c4d&where%5Bcashier%5D%5Bequals%5D=7&where%5Bstatus%5D%5Bequals%5D=open&limit=1",
      lower(jwt),
      null,
    ],
    [
      'findOpenShift("tok en", "till-1a2b3c4d", "7")',
      () => backend.findOpenShift("tok en", "till-1a2b3c4d", "7"),
      "GET",
      "/api/shifts?where%5Bterminal%5D%5Bequals%5D=till-1a2b3c4d&where%5Bcashier%5D%5Bequals%5D=7&where%5Bstatus%5D%5Bequals%5D=open&limit=1",
      lower(jwt),
      null,
    ],
    [
      'findOpenShift("tok en", "a b&c", 7)',
      () => backend.findOpenShift("tok en", "a b&c", 7),
      "GET",
      "/api/shifts?where%5Bterminal%5D%5Bequals%5D=a+b%26c&where%5Bcashier%5D%5Bequals%5D=7&where%5Bstatus%5D%5Bequals%5D=open&limit=1",
      lower(jwt),
      null,
    ],
    [
      'openShift("tok en", { tenantId: 1, storeId: 2, terminal: "till-1", cashierId: "9", openingFloat: 5000 })',
      () =>
        backend.openShift("tok en", {
          tenantId: 1,
          storeId: 2,
          terminal: "till-1",
          cashierId: "9",
          openingFloat: 5000,
        }),
      "POST",
      "/api/shifts",
      withBody,
      '{"tenant":1,"store":2,"terminal":"till-1","cashier":"9","openingFloat":5000}',
    ],
    [
      'openShift("tok en", { tenantId: undefined, storeId: 2, terminal: "till-1", cashierId: 9, openingFloat: 0.5 })',
      () =>
        backend.openShift("tok en", {
          tenantId: undefined,
          storeId: 2,
          terminal: "till-1",
          cashierId: 9,
          openingFloat: 0.5,
        }),
      "POST",
      "/api/shifts",
      withBody,
      '{"store":2,"terminal":"till-1","cashier":9,"openingFloat":0.5}',
    ],
    [
      'closeShift("tok en", 31, 12050.5)',
      () => backend.closeShift("tok en", 31, 12050.5),
      "PATCH",
      "/api/shifts/31",
      withBody,
      '{"status":"closed","closingCashCounted":12050.5}',
    ],
    [
      'closeShift("tok en", "31?status=open", 0)',
      () => backend.closeShift("tok en", "31?status=open", 0),
      "PATCH",
      "/api/shifts/31%3Fstatus%3Dopen",
      withBody,
      '{"status":"closed","closingCashCounted":0}',
    ],
    [
      'createCustomer("tok en", "Amina", "0712345678")',
      () => backend.createCustomer("tok en", "Amina", "0712345678"),
      "POST",
      "/api/customers",
      withBody,
      '{"name":"Amina","phone":"0712345678"}',
    ],
  ])("%s", async (_label, call, method, path, headers, body) => {
    http = installFakeHttp(json(200, { token: "x", docs: [], doc: { id: 1, openingFloat: 0 } }));
    await call();
    expect(http.sent).toEqual([{ method, url: API_BASE_URL + path, headers, body }]);
  });

  it("asks the update bucket with no header at all", async () => {
    http = installFakeHttp(json(200, { version: "0.2.0" }));
    await expect(backend.fetchPublishedVersion()).resolves.toBe("0.2.0");
    expect(http.sent).toEqual([
      { method: "GET", url: `${UPDATE_BUCKET_URL}/latest/version.json`, headers: {}, body: null },
    ]);
  });

  it.each([".", ".."])("refuses the id %j, which no escaping keeps in its path segment", async (id) => {
    http = installFakeHttp();
    await expect(backend.settleOrder("t", id, 1, "1")).rejects.toThrow(`Not a usable id: ${id}`);
    expect(http.sent).toEqual([]);
  });
});

describe.each([
  ["authorizeOrderStatus", () => backend.authorizeOrderStatus("t", 1, "voided", 2, "1357")],
  ["settleOrder", () => backend.settleOrder("t", 1, 2, "1357")],
])("%s", (_name, call) => {
  it.each([
    [{ status: 204 }, { ok: true }],
    [withStatus(notJson, 200), { ok: true }],
    [
      json(403, { error: "Manager PIN is incorrect", errors: [{ message: "not read" }] }),
      { ok: false, error: "Manager PIN is incorrect" },
    ],
    [json(409, { error: "" }), { ok: false, error: "" }],
    [json(404, {}), { ok: false, error: "Request failed (HTTP 404)" }],
    [withStatus(notJson, 500), { ok: false, error: "Request failed (HTTP 500)" }],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, call)).toEqual({ value: outcome });
  });
});

describe("fetchSyncToken", () => {
  it.each([
    [json(200, { token: "sync-1" }), { value: "sync-1" }],
    [json(200, { token: "" }), { error: "Ostrel token response did not include a token" }],
    [json(401, { error: "Token expired", errors: [{ message: "not read" }] }), { error: "Token expired" }],
    [withStatus(notJson, 503), { error: "Ostrel token fetch failed (HTTP 503)" }],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, () => backend.fetchSyncToken("t", 1))).toEqual(outcome);
  });
});

describe("findOpenShift", () => {
  const shift = { id: 3, openingFloat: 5000 };
  it.each([
    [json(200, { docs: [shift, { id: 4 }] }), shift],
    [json(200, { docs: [] }), null],
    [json(200, {}), null],
    [json(200, null), null],
    [withStatus(notJson, 200), null],
    [json(500, { docs: [shift] }), null],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, () => backend.findOpenShift("t", "till-1", 7))).toEqual({ value: outcome });
  });
});

describe("lookupOpenShift tells a failure apart from no shift", () => {
  const shift = { id: 3, openingFloat: 5000 };
  it.each([
    [json(200, { docs: [shift] }), { ok: true, shift }],
    [json(200, { docs: [] }), { ok: true, shift: null }],
    [json(200, null), { ok: true, shift: null }],
    [json(500, { docs: [shift] }), { ok: false, error: "Shift lookup failed (HTTP 500)" }],
    [json(401, { error: "Not authenticated" }), { ok: false, error: "Not authenticated" }],
    [json(400, both), { ok: false, error: "Invalid credentials" }],
    [withStatus(notJson, 502), { ok: false, error: "Shift lookup failed (HTTP 502)" }],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, () => backend.lookupOpenShift("t", "till-1", 7))).toEqual({ value: outcome });
  });

  it("a success whose body is not JSON is a failure with the reader's text", async () => {
    const { value } = (await run(withStatus(notJson, 200), () => backend.lookupOpenShift("t", "till-1", 7))) as {
      value: { ok: boolean; error: string };
    };
    expect(value.ok).toBe(false);
    expect(value.error).toMatch(/JSON/);
  });
});

// A reply that does not carry what the page reads, as the page reads it, fails as that request fails
// for a reply it cannot read; what the page does not read is passed on unchecked.
describe("the members each reader uses are checked", () => {
  const readers = {
    loginWithPassword: () => backend.loginWithPassword("a@b.test", "p"),
    loginWithPin: () => backend.loginWithPin("0711000202", "1111"),
    fetchSyncToken: () => backend.fetchSyncToken("t", 3),
    authorizeOrderStatus: () => backend.authorizeOrderStatus("t", 1, "voided", 2, "1357"),
    lookupOpenShift: () => backend.lookupOpenShift("t", "till-1", 7),
    findOpenShift: () => backend.findOpenShift("t", "till-1", 7),
    openShift: () =>
      backend.openShift("t", { tenantId: 1, storeId: 1, terminal: "till-1", cashierId: 7, openingFloat: 0 }),
    closeShift: () => backend.closeShift("t", 3, 100),
    createCustomer: () => backend.createCustomer("t", "Amina", "0712345678"),
  };
  const shift = { id: 3, openingFloat: 5000 };
  const user = { id: 7, name: "Zawadi" };
  const noUser = { value: { payloadToken: "t", user: undefined } };
  const noLookup = { value: { ok: false, error: "Shift lookup failed (HTTP 200)" } };
  const noCustomer = { value: { ok: false, error: "Failed to add customer - are you online?" } };

  it.each<[keyof typeof readers, Reply, unknown]>([
    ["lookupOpenShift", json(200, { docs: [5] }), noLookup],
    ["lookupOpenShift", json(200, { docs: [{ openingFloat: 5000 }] }), noLookup],
    ["lookupOpenShift", json(200, { docs: [{ id: { value: 3 }, openingFloat: 5000 }] }), noLookup],
    ["lookupOpenShift", json(200, { docs: [{ id: "", openingFloat: 5000 }] }), noLookup],
    ["lookupOpenShift", json(200, { docs: [{ id: 3, openingFloat: "5000" }] }), noLookup],
    ["lookupOpenShift", json(200, { docs: shift }), noLookup],
    ["lookupOpenShift", json(200, { docs: 1 }), noLookup],
    ["lookupOpenShift", json(500, { error: 5 }), { value: { ok: false, error: "Shift lookup failed (HTTP 500)" } }],
    [
      "lookupOpenShift",
      json(400, { errors: [{ message: {} }], error: "Bad where" }),
      { value: { ok: false, error: "Bad where" } },
    ],
    ["findOpenShift", json(200, { docs: [5] }), { value: null }],
    ["openShift", json(201, { doc: 5 }), { error: "Failed to open shift" }],
    ["openShift", json(201, { doc: { id: 3 } }), { error: "Failed to open shift" }],
    ["openShift", json(201, { doc: [shift] }), { error: "Failed to open shift" }],
    ["openShift", json(400, { errors: [{ message: 400 }] }), { error: "Failed to open shift" }],
    ["closeShift", json(200, { doc: "closed" }), { error: "Failed to close shift" }],
    [
      "closeShift",
      json(400, { errors: [{ message: { text: "Shift already closed" } }] }),
      { error: "Failed to close shift" },
    ],
    ["loginWithPassword", json(200, { token: "t", user: 5 }), noUser],
    ["loginWithPassword", json(200, { token: "t", user: { name: "Zawadi" } }), noUser],
    ["loginWithPassword", json(200, { token: "t", user: { ...user, name: { first: "Zawadi" } } }), noUser],
    ["loginWithPassword", json(200, { token: "t", user: { ...user, role: 1 } }), noUser],
    ["loginWithPassword", json(200, { token: "t", user: { ...user, store: { name: "Kilele" } } }), noUser],
    ["loginWithPassword", json(200, { token: "t", user: { ...user, tenant: [1] } }), noUser],
    ["loginWithPassword", json(401, { errors: [{ message: 5 }], error: "plain error" }), { error: "plain error" }],
    ["loginWithPassword", json(401, { error: { code: 1 } }), { error: "Login failed (HTTP 401)" }],
    ["loginWithPin", json(200, { token: "t", user: [user] }), noUser],
    ["loginWithPin", json(401, { error: 42 }), { error: "PIN login failed (HTTP 401)" }],
    ["fetchSyncToken", json(403, { error: ["refused"] }), { error: "Ostrel token fetch failed (HTTP 403)" }],
    [
      "authorizeOrderStatus",
      json(403, { error: { message: "Manager PIN is incorrect" } }),
      { value: { ok: false, error: "Request failed (HTTP 403)" } },
    ],
    ["createCustomer", json(201, { doc: 5 }), noCustomer],
    ["createCustomer", json(201, { doc: { id: 88 } }), noCustomer],
    ["createCustomer", json(201, { doc: { id: 88, name: "Amina", phone: 712345678 } }), noCustomer],
    ["createCustomer", json(201, { message: "created" }), noCustomer],
    ["createCustomer", { status: 201, body: "<html>created</html>" }, noCustomer],
    ["createCustomer", json(400, { errors: [{ message: ["taken"] }] }), noCustomer],
  ])("%s answered %j fails as for an unreadable reply", async (reader, reply, outcome) => {
    expect(await run(reply, readers[reader])).toEqual(outcome);
  });

  it.each<[keyof typeof readers, Reply, unknown]>([
    [
      "loginWithPassword",
      json(200, {
        token: "t",
        user: { id: "u-7", name: null, email: "z@b.test", phone: null, store: 2, tenant: { id: 1, plan: ["pos"] } },
      }),
      {
        value: {
          payloadToken: "t",
          user: { id: "u-7", name: null, email: "z@b.test", phone: null, store: 2, tenant: { id: 1, plan: ["pos"] } },
        },
      },
    ],
    ["loginWithPin", json(200, { token: "t", user: { id: 7 } }), { value: { payloadToken: "t", user: { id: 7 } } }],
    [
      "lookupOpenShift",
      json(200, { docs: [{ id: "31", openingFloat: -20, cashier: { id: 7 } }] }),
      { value: { ok: true, shift: { id: "31", openingFloat: -20, cashier: { id: 7 } } } },
    ],
    ["closeShift", json(200, { doc: { expectedCash: "n/a" } }), { value: { expectedCash: "n/a" } }],
    [
      "createCustomer",
      json(201, { doc: { id: "c-1", name: "Amina" } }),
      { value: { ok: true, customer: { id: "c-1", name: "Amina" } } },
    ],
  ])("%s answered %j is read as it came", async (reader, reply, outcome) => {
    expect(await run(reply, readers[reader])).toEqual(outcome);
  });
});

describe.each([
  [
    "openShift",
    () => backend.openShift("t", { tenantId: 1, storeId: 1, terminal: "till-1", cashierId: 7, openingFloat: 0 }),
    "Failed to open shift",
  ],
  ["closeShift", () => backend.closeShift("t", 3, 100), "Failed to close shift"],
])("%s", (_name, call, fallback) => {
  const doc = { id: 3, openingFloat: 0, expectedCash: 100, variance: 0 };
  it.each([
    [json(201, { doc }), { value: doc }],
    [json(200, {}), { value: undefined }],
    [json(400, { errors: [{ message: "Shift already open" }], error: "not read" }), { error: "Shift already open" }],
    [json(400, { errors: [] }), { error: fallback }],
    [json(400, { errors: [{ message: "" }] }), { error: "" }],
    [json(500, {}), { error: fallback }],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, call)).toEqual(outcome);
  });

  it.each([200, 500])("fails with the JSON reader's error for a body that is not JSON (status %i)", async (status) => {
    const outcome = await run(withStatus(notJson, status), call);
    expect(outcome).toHaveProperty("error");
    expect(String(outcome.error)).toMatch(/JSON/);
  });
});

describe("createCustomer", () => {
  const customer = { id: 88, name: "Amina", phone: "0712345678" };
  it.each([
    [json(201, { doc: customer, message: "created" }), { ok: true, customer }],
    [json(201, customer), { ok: true, customer }],
    [
      json(400, { errors: [{ message: "Phone already registered" }] }),
      { ok: false, error: "Phone already registered" },
    ],
    [json(400, { error: "not read" }), { ok: false, error: "Failed to add customer - are you online?" }],
    [withStatus(notJson, 502), { ok: false, error: "Failed to add customer - are you online?" }],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, () => backend.createCustomer("t", "Amina", "0712345678"))).toEqual({ value: outcome });
  });
});

describe("the version file", () => {
  it.each([
    [json(200, { version: "0.2.0" }), "0.2.0"],
    [json(200, { version: 2 }), 2],
    [json(404, { version: "0.2.0" }), undefined],
    [withStatus(notJson, 200), undefined],
    [json(200, null), undefined],
  ])("%j", async (reply, outcome) => {
    expect(await run(reply, () => backend.fetchPublishedVersion())).toEqual({ value: outcome });
  });
});

// The native side holds a reply's body until the page reads it to its end or drops it.
describe("every reader finishes or drops the reply's body", () => {
  const readers: [string, () => Promise<unknown>][] = [
    ["loginWithPassword", () => backend.loginWithPassword("a@b.test", "p")],
    ["loginWithPin", () => backend.loginWithPin("0711000202", "1111")],
    ["fetchSyncToken", () => backend.fetchSyncToken("t", 3)],
    ["authorizeOrderStatus", () => backend.authorizeOrderStatus("t", 1, "voided", 2, "1357")],
    ["settleOrder", () => backend.settleOrder("t", 1, 2, "1357")],
    ["lookupOpenShift", () => backend.lookupOpenShift("t", "till-1", 7)],
    [
      "openShift",
      () => backend.openShift("t", { tenantId: 1, storeId: 2, terminal: "till-1", cashierId: 7, openingFloat: 0 }),
    ],
    ["closeShift", () => backend.closeShift("t", 9, 0)],
    ["createCustomer", () => backend.createCustomer("t", "Amina", "0712345678")],
    ["fetchPublishedVersion", () => backend.fetchPublishedVersion()],
  ];
  it.each(readers.flatMap(([name, call]) => [200, 404].map((status) => [name, status, call] as const)))(
    "%s, status %i",
    async (_name, status, call) => {
      await run(json(status, { token: "t", doc: { id: 1 }, docs: [], version: "0.2.0" }), call);
      const commands = http!.commands();
      // The body is two replies: its bytes, then the end flag.
      const readToEnd = commands.filter((c) => c === "plugin:http|fetch_read_body").length === 2;
      expect(readToEnd || commands.includes("plugin:http|fetch_cancel_body")).toBe(true);
    },
  );
});

it("passes the plugin's refusal on unchanged", async () => {
  http = installFakeHttp();
  await expect(backend.findOpenShift("t", "till-1", 7)).rejects.toBe("no reply scripted");
});
