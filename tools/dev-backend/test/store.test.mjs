// The store back end on a running development back end with the demo seed: the request rules, the
// sign-ins, sync tokens, shifts, customers, voids and settlements, uploads and the version file.
// Requests go through node:http so that the headers sent are exactly the ones each case names.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { request as httpRequest } from "node:http";
import { randomUUID } from "node:crypto";
import { startBackend } from "../lib/backend.mjs";
import { DEMO_ACCOUNTS } from "../lib/seeds/demo.mjs";

let backend;
const state = () => backend.state;

before(async () => {
  backend = await startBackend({ ports: { api: 0, sync: 0, control: 0, printer: 0 }, state: null, seed: "demo" });
});
after(async () => {
  await backend.close();
});

function call(method, path, { json, token, body, headers = {} } = {}) {
  const sent = { ...headers };
  let bytes = body;
  if (json !== undefined) {
    bytes = JSON.stringify(json);
    if (!Object.keys(sent).some((name) => name.toLowerCase() === "content-type"))
      sent["Content-Type"] = "application/json";
  }
  if (token !== undefined) sent.Authorization = `JWT ${token}`;
  return new Promise((resolve, reject) => {
    const req = httpRequest({ host: "127.0.0.1", port: backend.ports.api, method, path, headers: sent }, (res) => {
      const chunks = [];
      res.on("data", (chunk) => chunks.push(chunk));
      res.on("end", () => {
        const text = Buffer.concat(chunks).toString("utf8");
        let parsed;
        try {
          parsed = JSON.parse(text);
        } catch {
          parsed = undefined;
        }
        resolve({ status: res.statusCode, headers: res.headers, text, body: parsed });
      });
    });
    req.on("error", reject);
    req.end(bytes);
  });
}

const account = (key) => DEMO_ACCOUNTS.find((a) => a.key === key);
const userId = (key) => Number([...state().table("users")].find(([, row]) => row.phone === account(key).phone)[0]);
const storeId = (name) => Number([...state().table("stores")].find(([, row]) => row.name === name)[0]);
const KILELE = "Nyota Duka Kilele";
const MTO = "Nyota Duka Mto";
const SOKO = "Kibanda cha Pendo Soko";

const tokens = new Map();
async function tokenOf(key) {
  if (!tokens.has(key)) {
    const { email, password } = account(key);
    const res = await call("POST", "/api/users/login", { json: { email, password } });
    assert.equal(res.status, 200, `sign-in of ${key}`);
    tokens.set(key, res.body.token);
  }
  return tokens.get(key);
}

// The log entry of the last request to `path` (the log is written once the answer has gone out).
async function logged(after, path) {
  const found = await backend.log.wait(
    after,
    2000,
    (e) => e.type === "request" && e.server === "api" && e.path === path,
  );
  assert.ok(found.length > 0, `no log entry for ${path}`);
  return found[found.length - 1];
}

describe("request rules", () => {
  test("breaches answer 400 and are marked in the log", async () => {
    const token = await tokenOf("kileleCashier");
    const login = JSON.stringify({ email: "x@y.test", password: "p" });
    const cases = [
      ["Bearer scheme", "GET", "/api/ostrel/token", { headers: { Authorization: `Bearer ${token}` } }],
      ["lower-case scheme", "GET", "/api/ostrel/token", { headers: { Authorization: `jwt ${token}` } }],
      ["two blanks", "GET", "/api/ostrel/token", { headers: { Authorization: `JWT  ${token}` } }],
      ["scheme without token", "GET", "/api/ostrel/token", { headers: { Authorization: "JWT" } }],
      ["token with a blank inside", "GET", "/api/ostrel/token", { headers: { Authorization: `JWT ${token} x` } }],
      [
        "two Authorization headers",
        "GET",
        "/api/ostrel/token",
        { headers: { Authorization: [`JWT ${token}`, `JWT ${token}`] } },
      ],
      [
        "Authorization on the e-mail sign-in",
        "POST",
        "/api/users/login",
        { body: login, headers: { "Content-Type": "application/json", Authorization: `JWT ${token}` } },
      ],
      [
        "Authorization on the PIN sign-in",
        "POST",
        "/api/auth/pin-login",
        { body: login, headers: { "Content-Type": "application/json", Authorization: `JWT ${token}` } },
      ],
      ["Authorization on version.json", "GET", "/latest/version.json", { headers: { Authorization: `JWT ${token}` } }],
      [
        "charset parameter",
        "POST",
        "/api/users/login",
        { body: login, headers: { "Content-Type": "application/json; charset=utf-8" } },
      ],
      ["text/plain body", "POST", "/api/users/login", { body: login, headers: { "Content-Type": "text/plain" } }],
      ["upper-case type", "POST", "/api/users/login", { body: login, headers: { "Content-Type": "Application/JSON" } }],
      ["body without Content-Type", "POST", "/api/users/login", { body: login }],
      [
        "two Content-Type headers",
        "POST",
        "/api/users/login",
        { body: login, headers: { "Content-Type": ["application/json", "application/json"] } },
      ],
      ["Content-Type without a body", "GET", "/api/shifts", { token, headers: { "Content-Type": "application/json" } }],
      [
        "Content-Type on the version file",
        "GET",
        "/latest/version.json",
        { headers: { "Content-Type": "application/json" } },
      ],
      [
        "body that is not JSON",
        "POST",
        "/api/users/login",
        { body: "{email:", headers: { "Content-Type": "application/json" } },
      ],
    ];
    for (const [name, method, path, options] of cases) {
      const seq = backend.log.lastSeq;
      const res = await call(method, path, options);
      assert.equal(res.status, 400, name);
      assert.match(res.body?.error ?? "", /^bad request: /, name);
      const entry = await logged(seq, path);
      assert.equal(typeof entry.breach, "string", `${name}: breach in the log`);
    }
  });

  test("a breach stops the route before it acts", async () => {
    const token = await tokenOf("kileleCashier");
    const phone = "0799000001";
    const res = await call("POST", "/api/customers", {
      body: JSON.stringify({ name: "Breach Test", phone }),
      headers: { Authorization: `JWT ${token}` },
    });
    assert.equal(res.status, 400);
    assert.ok(![...state().table("customers").values()].some((row) => row.phone === phone));
  });

  test("a missing or unverifiable token answers 401 without a breach", async () => {
    const good = await tokenOf("kileleCashier");
    const tampered = good.slice(0, -2) + (good.endsWith("AA") ? "BB" : "AA");
    const inactive = state().tokens.issue({ kind: "api", sub: userId("inactiveCashier") }, 60);
    const revoked = state().tokens.issue({ kind: "api", sub: userId("kileleCashier") }, 60);
    state().tokens.revoke({ token: revoked });
    const cases = [
      ["no Authorization", {}],
      ["not a token", { token: "garbage" }],
      ["another signature", { token: tampered }],
      ["expired", { token: state().tokens.issue({ kind: "api", sub: userId("kileleCashier") }, -5) }],
      ["revoked", { token: revoked }],
      [
        "a sync token",
        { token: state().tokens.issue({ kind: "sync", sub: userId("kileleCashier"), tenant: 1, store: 1 }, 60) },
      ],
      ["an inactive user", { token: inactive }],
      ["a user who is gone", { token: state().tokens.issue({ kind: "api", sub: 9999 }, 60) }],
    ];
    for (const [name, options] of cases) {
      const seq = backend.log.lastSeq;
      const res = await call("GET", "/api/ostrel/token", options);
      assert.equal(res.status, 401, name);
      assert.deepEqual(res.body, { error: "Not authenticated" }, name);
      assert.equal((await logged(seq, "/api/ostrel/token")).breach, undefined, name);
    }
  });

  test("paths and methods outside the table answer 404 in JSON", async () => {
    for (const [method, path] of [
      ["GET", "/api/nothing"],
      ["DELETE", "/api/shifts"],
      ["GET", "/api/users/login"],
      ["GET", "/latest/version.json/"],
    ]) {
      const res = await call(method, path);
      assert.equal(res.status, 404, `${method} ${path}`);
      assert.match(res.headers["content-type"], /^application\/json/);
      assert.equal(typeof res.body.error, "string");
    }
  });
});

describe("sign-in", () => {
  test("e-mail sign-in gives a token and the user record", async () => {
    const cases = [
      ["owner", null],
      ["kileleCashier", { id: () => storeId(KILELE), name: KILELE }],
      ["bareStoreCashier", "bare"],
      ["kioskOwner", null],
    ];
    for (const [key, store] of cases) {
      const a = account(key);
      const before = Math.floor(Date.now() / 1000);
      const res = await call("POST", "/api/users/login", {
        json: { email: a.email.toUpperCase(), password: a.password },
      });
      assert.equal(res.status, 200, key);
      assert.equal(res.body.message, "Auth Passed");
      const claims = state().tokens.verify(res.body.token, "api");
      assert.equal(String(claims.sub), String(userId(key)));
      assert.equal(res.body.exp, claims.exp);
      assert.ok(Math.abs(res.body.exp - (before + state().settings.apiTokenLifetime)) <= 2);
      const user = res.body.user;
      assert.deepEqual(
        { id: user.id, name: user.name, email: user.email, phone: user.phone, role: user.role, status: user.status },
        { id: userId(key), name: a.name, email: a.email, phone: a.phone, role: a.role, status: "active" },
        key,
      );
      if (store === null) assert.equal(user.store, null, key);
      else if (store === "bare") assert.equal(user.store, storeId(KILELE), key);
      else assert.deepEqual(user.store, { id: store.id(), name: store.name }, key);
      assert.deepEqual(user.tenant, { id: state().getRow("users", userId(key)).tenant_id, name: a.tenant });
    }
  });

  test("e-mail sign-in refusals", async () => {
    const cashier = account("kileleCashier");
    const inactive = account("inactiveCashier");
    const cases = [
      ["wrong password", { email: cashier.email, password: `${cashier.password}x` }],
      ["unknown e-mail", { email: "nobody@nyota-duka.test", password: cashier.password }],
      ["inactive user", { email: inactive.email, password: inactive.password }],
      ["another user's password", { email: cashier.email, password: account("owner").password }],
    ];
    for (const [name, json] of cases) {
      const res = await call("POST", "/api/users/login", { json });
      assert.equal(res.status, 401, name);
      assert.deepEqual(res.body, { errors: [{ message: "The email or password provided is incorrect." }] }, name);
    }
    const res = await call("POST", "/api/users/login", { json: { email: cashier.email } });
    assert.equal(res.status, 400);
    assert.equal(typeof res.body.errors[0].message, "string");
  });

  test("PIN sign-in gives a token and the user record", async () => {
    const a = account("bareStoreCashier");
    const res = await call("POST", "/api/auth/pin-login", { json: { phone: a.phone, pin: a.pin } });
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.body).sort(), ["token", "user"]);
    assert.equal(String(state().tokens.verify(res.body.token, "api").sub), String(userId("bareStoreCashier")));
    assert.equal(res.body.user.store, storeId(KILELE));
    assert.equal(res.body.user.role, "cashier");
  });

  test("PIN sign-in refusals", async () => {
    const cashier = account("kileleCashier");
    const cases = [
      ["wrong PIN", { phone: cashier.phone, pin: "0000" }],
      ["another user's PIN", { phone: cashier.phone, pin: account("owner").pin }],
      ["unknown phone", { phone: "0799999999", pin: cashier.pin }],
      ["phone in another spelling", { phone: `+254${cashier.phone.slice(1)}`, pin: cashier.pin }],
      ["phone with blanks", { phone: `${cashier.phone.slice(0, 4)} ${cashier.phone.slice(4)}`, pin: cashier.pin }],
      ["inactive user", { phone: account("inactiveCashier").phone, pin: account("inactiveCashier").pin }],
      ["user without PIN", { phone: account("noPinCashier").phone, pin: "" }],
    ];
    for (const [name, json] of cases) {
      const res = await call("POST", "/api/auth/pin-login", { json });
      assert.equal(res.status, 401, name);
      assert.deepEqual(res.body, { error: "Invalid phone or PIN" }, name);
    }
    const res = await call("POST", "/api/auth/pin-login", { json: { phone: cashier.phone, pin: Number(cashier.pin) } });
    assert.equal(res.status, 400);
    assert.equal(typeof res.body.error, "string");
  });
});

describe("sync token", () => {
  test("the branch of the token, and branches refused", async () => {
    const cases = [
      ["kileleCashier", "", 200, () => storeId(KILELE)],
      ["kileleCashier", `?storeId=${storeId(KILELE)}`, 200, () => storeId(KILELE)],
      ["kileleCashier", `?storeId=${storeId(MTO)}`, 403, "Store not permitted for this user"],
      ["kileleCashier", "?storeId=0", 403, "Store not permitted for this user"],
      ["owner", "", 200, () => null],
      ["owner", `?storeId=${storeId(MTO)}`, 200, () => storeId(MTO)],
      ["owner", `?storeId=${storeId(SOKO)}`, 403, "Store not permitted for this user"],
      ["kioskOwner", `?storeId=${storeId(SOKO)}`, 200, () => storeId(SOKO)],
      ["owner", "?storeId=abc", 400, null],
      ["owner", "?storeId=1.5", 400, null],
      ["owner", "?storeId=", 400, null],
      ["owner", `?storeId=${storeId(MTO)}&storeId=${storeId(MTO)}`, 400, null],
    ];
    for (const [key, query, status, expected] of cases) {
      const res = await call("GET", `/api/ostrel/token${query}`, { token: await tokenOf(key) });
      const name = `${key} ${query}`;
      assert.equal(res.status, status, name);
      if (status === 200) {
        const claims = state().tokens.verify(res.body.token, "sync");
        assert.ok(claims, name);
        assert.deepEqual(
          [claims.sub, claims.tenant, claims.store],
          [userId(key), state().getRow("users", userId(key)).tenant_id, expected()],
          name,
        );
        assert.ok(Math.abs(claims.exp - Date.now() / 1000 - state().settings.syncTokenLifetime) <= 2, name);
      } else if (status === 403) assert.deepEqual(res.body, { error: expected }, name);
      else assert.equal(typeof res.body.error, "string", name);
    }
  });

  test("a branch can be switched to refuse sync tokens", async () => {
    state().settings.refuseTokenForStore = storeId(MTO);
    try {
      const cases = [
        ["owner", `?storeId=${storeId(MTO)}`, 403],
        ["mtoCashier", "", 403],
        ["owner", `?storeId=${storeId(KILELE)}`, 200],
        ["owner", "", 200],
      ];
      for (const [key, query, status] of cases) {
        const res = await call("GET", `/api/ostrel/token${query}`, { token: await tokenOf(key) });
        assert.equal(res.status, status, `${key} ${query}`);
        if (status === 403) assert.deepEqual(res.body, { error: "Sync access refused for this branch" });
      }
    } finally {
      state().settings.refuseTokenForStore = null;
    }
    assert.equal((await call("GET", "/api/ostrel/token", { token: await tokenOf("mtoCashier") })).status, 200);
  });
});

describe("version file", () => {
  test("each mode", async () => {
    const saved = { ...state().settings };
    try {
      state().settings.versionMode = "value";
      state().settings.version = "9.8.7";
      let res = await call("GET", "/latest/version.json");
      assert.equal(res.status, 200);
      assert.equal(res.text, '{"version":"9.8.7"}');
      state().settings.version = 42;
      assert.equal((await call("GET", "/latest/version.json")).text, '{"version":42}');
      state().settings.versionMode = "missing";
      assert.equal((await call("GET", "/latest/version.json")).status, 404);
      state().settings.versionMode = "not-json";
      res = await call("GET", "/latest/version.json");
      assert.equal(res.status, 200);
      assert.ok(res.text.length > 0);
      assert.throws(() => JSON.parse(res.text));
    } finally {
      Object.assign(state().settings, saved);
    }
  });
});

const saleBody = (overrides = {}) => ({
  cashier: userId("kileleCashier"),
  createdOffline: false,
  customer: null,
  discountTotal: 0,
  id: randomUUID(),
  lineItems: [{ discount: 0, product: 1, quantity: 2, unitPrice: 75, variant: null }],
  paymentStatus: "paid",
  status: "completed",
  store: storeId(KILELE),
  taxTotal: 0,
  tenant: 1,
  tenderType: "cash",
  terminal: "till-test0001",
  terminalName: "Test Till",
  total: 150,
  ...overrides,
});

describe("shifts", () => {
  const TERMINAL = "till-shift001";
  const open = async (cashier, key = "kileleCashier", extra = {}) =>
    call("POST", "/api/shifts", {
      token: await tokenOf(key),
      json: { tenant: 1, store: storeId(KILELE), terminal: TERMINAL, cashier, openingFloat: 2000, ...extra },
    });
  const query = (terminal, cashier) =>
    `/api/shifts?where[terminal][equals]=${terminal}&where[cashier][equals]=${cashier}&where[status][equals]=open&limit=1`;

  test("open, find, refuse a second, close with the cash expected", async () => {
    const token = await tokenOf("kileleCashier");
    const cashier = userId("kileleCashier");
    let res = await open(String(cashier));
    assert.equal(res.status, 201);
    const doc = res.body.doc;
    assert.equal(typeof doc.id, "string");
    assert.deepEqual(
      { ...doc, id: undefined, openedAt: undefined },
      {
        id: undefined,
        tenant: 1,
        store: storeId(KILELE),
        terminal: TERMINAL,
        cashier: String(cashier),
        openingFloat: 2000,
        status: "open",
        openedAt: undefined,
      },
    );
    assert.match(doc.openedAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

    res = await call("GET", query(TERMINAL, cashier), { token });
    assert.equal(res.status, 200);
    assert.equal(res.body.totalDocs, 1);
    assert.equal(res.body.docs[0].id, doc.id);
    assert.equal((await call("GET", query("till-other", cashier), { token })).body.totalDocs, 0);

    res = await open(cashier);
    assert.equal(res.status, 400);
    assert.deepEqual(res.body, { errors: [{ message: "Shift already open" }] });

    // Counted: the first two (the cashier's id as a number and as text). Not counted: M-Pesa,
    // another cashier, another terminal, and the last one, voided below.
    const sales = [
      saleBody({ terminal: TERMINAL, total: 150.1 }),
      saleBody({ terminal: TERMINAL, cashier: String(cashier), total: 99.95 }),
      saleBody({ terminal: TERMINAL, tenderType: "mpesa", total: 500 }),
      saleBody({ terminal: TERMINAL, cashier: userId("bareStoreCashier"), total: 700 }),
      saleBody({ terminal: "till-elsewhere", total: 800 }),
      saleBody({ terminal: TERMINAL, total: 1000 }),
    ];
    for (const body of sales) assert.equal((await call("POST", "/api/sync/orders", { token, json: body })).status, 201);
    const manager = account("kileleManager");
    const voided = sales[5].id;
    res = await call("POST", `/api/orders/${voided}/authorize-status`, {
      token,
      json: { status: "voided", managerId: userId("kileleManager"), pin: manager.pin },
    });
    assert.equal(res.status, 204);

    res = await call("PATCH", `/api/shifts/${doc.id}`, { token, json: { status: "closed", closingCashCounted: 2240 } });
    assert.equal(res.status, 200);
    assert.equal(res.body.doc.status, "closed");
    assert.equal(res.body.doc.expectedCash, 2250.05);
    assert.equal(res.body.doc.variance, -10.05);
    assert.equal(res.body.doc.closingCashCounted, 2240);
    assert.ok(res.body.doc.closedAt >= doc.openedAt);
    assert.equal(state().shifts[doc.id].status, "closed");
    assert.equal((await call("GET", query(TERMINAL, cashier), { token })).body.totalDocs, 0);

    res = await call("PATCH", `/api/shifts/${doc.id}`, { token, json: { status: "closed", closingCashCounted: 1 } });
    assert.equal(res.status, 400);
    assert.equal(res.body.errors[0].message, "Shift already closed");
    assert.equal((await open(cashier)).status, 201, "a new shift once the old one is closed");
  });

  test("the seeded shift counts the sale at midnight, not the one a millisecond before", async () => {
    const token = await tokenOf("kileleCashier");
    const cashier = userId("kileleCashier");
    const res = await call("GET", query("till-0a0a0001", cashier), { token });
    assert.equal(res.body.totalDocs, 1);
    const shift = res.body.docs[0];
    const cashToday = [...state().table("orders").values()].filter(
      (o) =>
        o.terminal === "till-0a0a0001" && o.cashier_id === cashier && o.tender_type === "cash" && o.status !== "voided",
    );
    const midnight = cashToday.find((o) => o.created_at === shift.openedAt);
    const before = cashToday.find((o) => Date.parse(o.created_at) === Date.parse(shift.openedAt) - 1);
    assert.ok(midnight && before, "the seed's sales at and before midnight");
    const counted = cashToday
      .filter((o) => o.created_at >= shift.openedAt)
      .reduce((sum, o) => sum + Math.round(o.total * 100), 0);
    const closed = await call("PATCH", `/api/shifts/${shift.id}`, {
      token,
      json: { status: "closed", closingCashCounted: 5000 },
    });
    assert.equal(closed.status, 200);
    assert.equal(closed.body.doc.expectedCash, (500000 + counted) / 100);
    assert.ok(Math.round(closed.body.doc.expectedCash * 100) >= 500000 + Math.round(midnight.total * 100));
  });

  test("malformed or foreign shifts are refused", async () => {
    const token = await tokenOf("kileleCashier");
    const cases = [
      [{ openingFloat: "2000" }, 400],
      [{ openingFloat: -1 }, 400],
      [{ terminal: "" }, 400],
      [{ cashier: null }, 400],
      [{ tenantType: 1 }, 400],
      [{ store: storeId(MTO) }, 403],
      [{ tenant: 2, store: storeId(SOKO) }, 403],
    ];
    for (const [extra, status] of cases) {
      const res = await open(userId("kileleCashier"), "kileleCashier", { terminal: `till-bad-${status}`, ...extra });
      assert.equal(res.status, status, JSON.stringify(extra));
      assert.equal(typeof res.body.errors[0].message, "string");
    }
    const missing = await call("POST", "/api/shifts", {
      token,
      json: { tenant: 1, store: storeId(KILELE), cashier: 1, openingFloat: 1 },
    });
    assert.equal(missing.status, 400);
    for (const [id, json, status] of [
      ["99999", { status: "closed", closingCashCounted: 1 }, 404],
      ["1", { status: "open", closingCashCounted: 1 }, 400],
      ["1", { status: "closed", closingCashCounted: "1" }, 400],
    ]) {
      const res = await call("PATCH", `/api/shifts/${id}`, { token, json });
      assert.equal(res.status, status, `${id} ${JSON.stringify(json)}`);
      if (status === 404) assert.deepEqual(res.body, { errors: [{ message: "Not Found" }] });
    }
    assert.equal((await call("GET", "/api/shifts?where[colour][equals]=red", { token })).status, 400);
    assert.equal((await call("GET", "/api/shifts?limit=0", { token })).status, 400);
  });
});

describe("customers", () => {
  test("added, synced, and a tenant's phone only once", async () => {
    const token = await tokenOf("kileleCashier");
    const lastOp = state().lastOpId;
    let res = await call("POST", "/api/customers", { token, json: { name: "mama Test", phone: "0798000001" } });
    assert.equal(res.status, 201);
    const { doc } = res.body;
    assert.equal(typeof doc.id, "number");
    assert.deepEqual(doc, { id: doc.id, name: "mama Test", phone: "0798000001", tenant: 1 });
    const row = state().getRow("customers", doc.id);
    assert.deepEqual([row.tenant_id, row.name, row.phone], [1, "mama Test", "0798000001"]);
    const op = state().buckets.get(state().bucketName("catalogue", 1)).ops.at(-1);
    assert.ok(op.op_id > lastOp);
    assert.deepEqual([op.op, op.object_type, op.object_id], ["PUT", "customers", String(doc.id)]);

    const seeded = [...state().table("customers").values()].find((r) => r.tenant_id === 1 && r.phone !== "0798000001");
    for (const phone of ["0798000001", seeded.phone]) {
      res = await call("POST", "/api/customers", { token, json: { name: "Someone Else", phone } });
      assert.equal(res.status, 400);
      assert.deepEqual(res.body, { errors: [{ message: "Phone already exists" }] });
    }
    res = await call("POST", "/api/customers", {
      token: await tokenOf("kioskCashier"),
      json: { name: "Same Phone", phone: "0798000001" },
    });
    assert.equal(res.status, 201, "another tenant may have the phone");
    assert.equal(res.body.doc.tenant, 2);
    for (const json of [{ phone: "0798000002" }, { name: " ", phone: "0798000002" }, { name: "A", phone: 798000002 }]) {
      assert.equal((await call("POST", "/api/customers", { token, json })).status, 400, JSON.stringify(json));
    }
  });
});

describe("voids and settlements", () => {
  const orders = () => [...state().table("orders")].map(([id, row]) => ({ id, ...row }));
  const authorize = async (id, json, key = "kileleCashier") =>
    call("POST", `/api/orders/${id}/authorize-status`, { token: await tokenOf(key), json });
  const settle = async (id, json, key = "kileleCashier") =>
    call("POST", `/api/orders/${id}/settle`, { token: await tokenOf(key), json });

  test("a manager's PIN voids a completed sale and puts its stock back", async () => {
    const order = orders().find((o) => o.tenant_id === 1 && o.status === "completed" && o.tender_type === "mpesa");
    const lines = [...state().table("orders_line_items")].filter(([, l]) => l._parent_id === order.id);
    assert.ok(lines.length > 0);
    const manager = { managerId: userId("kileleManager"), pin: account("kileleManager").pin };
    const refused = [
      ["wrong PIN", { ...manager, pin: "0000" }],
      ["a cashier", { managerId: userId("kileleCashier"), pin: account("kileleCashier").pin }],
      ["another tenant's manager", { managerId: userId("kioskManager"), pin: account("kioskManager").pin }],
      ["an unknown user", { managerId: 9999, pin: "1357" }],
    ];
    for (const [name, who] of refused) {
      const res = await authorize(order.id, { status: "voided", ...who });
      assert.equal(res.status, 403, name);
      assert.deepEqual(res.body, { error: "Manager PIN rejected" }, name);
    }
    assert.equal((await authorize(order.id, { status: "completed", ...manager })).status, 400);
    assert.equal((await authorize(order.id, { status: "voided", managerId: manager.managerId })).status, 400);
    const missing = await authorize(randomUUID(), { status: "voided", ...manager });
    assert.equal(missing.status, 404);
    assert.deepEqual(missing.body, { error: "Order not found" });
    assert.equal(
      (await authorize(order.id, { status: "voided", ...manager }, "kioskCashier")).status,
      404,
      "another tenant's order",
    );
    assert.equal(state().getRow("orders", order.id).status, "completed", "nothing changed by the refusals");

    const before = Date.now();
    // A manager of the other branch, with the id as text, may authorise too.
    const res = await authorize(order.id, {
      status: "voided",
      managerId: String(userId("mtoManager")),
      pin: account("mtoManager").pin,
    });
    assert.equal(res.status, 204);
    assert.equal(res.text, "");
    assert.equal(res.headers["content-type"], undefined);
    const row = state().getRow("orders", order.id);
    assert.equal(row.status, "voided");
    assert.ok(Date.parse(row.updated_at) >= before - 5);
    for (const [, line] of lines) {
      const movement = state().getRow("stock_movements", `${order.id}:void:${line._order}`);
      assert.ok(movement, `void movement of line ${line._order}`);
      assert.deepEqual(
        [
          movement.reason,
          movement.quantity_delta,
          movement.product_id,
          movement.related_order_id,
          movement.store_id,
          movement.tenant_id,
        ],
        ["void", line.quantity, line.product_id, order.id, order.store_id, order.tenant_id],
      );
    }
    const again = await authorize(order.id, { status: "voided", ...manager });
    assert.equal(again.status, 409);
    assert.deepEqual(again.body, { error: "Order is not completed" });
  });

  test("a manager's PIN settles a credit sale awaiting payment", async () => {
    const pending = orders().find(
      (o) =>
        o.tenant_id === 1 && o.tender_type === "credit" && o.payment_status === "pending" && o.status === "completed",
    );
    const paidCash = orders().find((o) => o.tenant_id === 1 && o.tender_type === "cash" && o.status === "completed");
    const owner = { managerId: userId("owner"), pin: account("owner").pin };
    let res = await settle(pending.id, { ...owner, pin: "9999" });
    assert.equal(res.status, 403);
    assert.deepEqual(res.body, { error: "Manager PIN rejected" });
    res = await settle(pending.id, { managerId: userId("kileleCashier"), pin: account("kileleCashier").pin });
    assert.equal(res.status, 403);
    assert.equal((await settle(randomUUID(), owner)).status, 404);
    assert.equal(state().getRow("orders", pending.id).payment_status, "pending");

    const before = Date.now();
    res = await settle(pending.id, owner);
    assert.equal(res.status, 204);
    assert.equal(res.text, "");
    const row = state().getRow("orders", pending.id);
    assert.equal(row.payment_status, "paid");
    assert.ok(Date.parse(row.settled_at) >= before - 5);
    for (const id of [pending.id, paidCash.id]) {
      res = await settle(id, owner);
      assert.equal(res.status, 409, id);
      assert.deepEqual(res.body, { error: "Order is not awaiting payment" });
    }
  });
});

describe("uploads", () => {
  test("a sale becomes an order, its lines and its stock movements; a repeat changes nothing", async () => {
    const token = await tokenOf("kileleCashier");
    const body = saleBody({
      createdOffline: true,
      customer: 3,
      discountTotal: 7.5,
      taxTotal: 20.69,
      tenderType: "credit",
      paymentStatus: "pending",
      total: 217.5,
      lineItems: [
        { discount: 7.5, product: 1, quantity: 2, unitPrice: 75, variant: null },
        { discount: 0, product: 40, quantity: 0.5, unitPrice: 150, variant: "half" },
      ],
    });
    const before = new Date().toISOString();
    const res = await call("POST", "/api/sync/orders", { token, json: body });
    assert.equal(res.status, 201);
    assert.equal(res.body.doc.id, body.id);
    const row = state().getRow("orders", body.id);
    const expected = {
      tenant_id: 1,
      store_id: storeId(KILELE),
      terminal: "till-test0001",
      terminal_name: "Test Till",
      cashier_id: body.cashier,
      customer_id: 3,
      tax_total: 20.69,
      discount_total: 7.5,
      total: 217.5,
      tender_type: "credit",
      payment_status: "pending",
      status: "completed",
      created_offline: 1,
      settled_at: null,
      kra_invoice_number: null,
      kra_qr_code: null,
      kra_cu_serial: null,
      kra_submission_status: null,
    };
    for (const [column, value] of Object.entries(expected)) assert.equal(row[column], value, column);
    for (const column of ["created_at", "synced_at", "updated_at"]) assert.ok(row[column] >= before, column);

    body.lineItems.forEach((line, position) => {
      const item = state().getRow("orders_line_items", `${body.id}:${position}`);
      assert.deepEqual(item, {
        _parent_id: body.id,
        _order: position,
        product_id: line.product,
        variant: line.variant,
        quantity: line.quantity,
        unit_price: line.unitPrice,
        discount: line.discount,
      });
      const movement = state().getRow("stock_movements", `${body.id}:sale:${position}`);
      assert.deepEqual(
        {
          ...movement,
          server_timestamp: undefined,
          updated_at: undefined,
          created_at: undefined,
          flagged_for_review: undefined,
        },
        {
          tenant_id: 1,
          store_id: storeId(KILELE),
          product_id: line.product,
          variant: line.variant,
          quantity_delta: -line.quantity,
          reason: "sale",
          related_order_id: body.id,
          client_timestamp: null,
          source_terminal: "till-test0001",
          server_timestamp: undefined,
          updated_at: undefined,
          created_at: undefined,
          flagged_for_review: undefined,
        },
      );
      assert.ok(movement.server_timestamp >= before);
    });
    const branchOps = state().buckets.get(state().bucketName("branch", storeId(KILELE))).ops;
    const types = branchOps.filter((op) => op.object_id?.startsWith(body.id)).map((op) => op.object_type);
    assert.deepEqual(types, ["orders", "orders_line_items", "orders_line_items", "stock_movements", "stock_movements"]);

    const lastOp = state().lastOpId;
    const repeat = await call("POST", "/api/sync/orders", { token, json: { ...body, total: 1 } });
    assert.equal(repeat.status, 200);
    assert.equal(repeat.body.duplicate, true);
    assert.equal(repeat.body.doc.total, 217.5);
    assert.equal(state().lastOpId, lastOp);
  });

  test("malformed or foreign sales are refused", async () => {
    const token = await tokenOf("kileleCashier");
    const line = { discount: 0, product: 1, quantity: 1, unitPrice: 75, variant: null };
    const cases = [
      [{ total: "150" }, 400],
      [{ total: undefined }, 400],
      [{ id: "not-a-uuid" }, 400],
      [{ createdOffline: "no" }, 400],
      [{ lineItems: [] }, 400],
      [{ lineItems: [{ ...line, quantity: 0 }] }, 400],
      [{ lineItems: [{ ...line, product: "1" }] }, 400],
      [{ lineItems: [{ ...line, colour: "red" }] }, 400],
      [{ tenantType: "shop" }, 400],
      [{ store: storeId(MTO) }, 403],
      [{ store: storeId(SOKO), tenant: 2 }, 403],
      [{ tenant: 2 }, 403],
    ];
    for (const [changes, status] of cases) {
      const body = saleBody(changes);
      const res = await call("POST", "/api/sync/orders", { token, json: body });
      assert.equal(res.status, status, JSON.stringify(changes));
      assert.equal(typeof res.body.errors[0].message, "string");
      assert.equal(state().getRow("orders", body.id), null);
    }
  });

  test("stock movements are stored once", async () => {
    const token = await tokenOf("kileleCashier");
    const body = {
      clientTimestamp: "2026-01-02T03:04:05.678Z",
      id: randomUUID(),
      product: 12,
      quantityDelta: -3,
      reason: "damage",
      relatedOrder: null,
      sourceTerminal: "till-test0001",
      store: storeId(KILELE),
      tenant: 1,
      variant: null,
    };
    const before = new Date().toISOString();
    let res = await call("POST", "/api/sync/stock-movements", { token, json: body });
    assert.equal(res.status, 201);
    const row = state().getRow("stock_movements", body.id);
    assert.deepEqual(
      [
        row.product_id,
        row.quantity_delta,
        row.reason,
        row.client_timestamp,
        row.source_terminal,
        row.store_id,
        row.tenant_id,
      ],
      [12, -3, "damage", body.clientTimestamp, "till-test0001", storeId(KILELE), 1],
    );
    assert.ok(row.server_timestamp >= before);
    const lastOp = state().lastOpId;
    res = await call("POST", "/api/sync/stock-movements", { token, json: { ...body, quantityDelta: 5 } });
    assert.equal(res.status, 200);
    assert.equal(res.body.duplicate, true);
    assert.equal(state().lastOpId, lastOp);
    assert.equal(state().getRow("stock_movements", body.id).quantity_delta, -3);
    for (const [changes, status] of [
      [{ quantityDelta: "1" }, 400],
      [{ reason: "" }, 400],
      [{ store: storeId(MTO) }, 403],
    ]) {
      res = await call("POST", "/api/sync/stock-movements", { token, json: { ...body, id: randomUUID(), ...changes } });
      assert.equal(res.status, status, JSON.stringify(changes));
    }
  });
});
