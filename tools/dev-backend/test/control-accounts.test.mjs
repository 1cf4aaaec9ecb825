// Accounts a test adds with credentials of its own, and the record of the tokens the back end issued.
import { test } from "node:test";
import assert from "node:assert/strict";
import { verifyPin } from "../lib/pin-hash.mjs";
import { fullRow } from "../lib/schema.mjs";
import { controlClient, plainRequest, testBackend } from "./helpers.mjs";

const ACCOUNT = {
  tenant: 1,
  store: 1,
  role: "manager",
  name: "Test Manager",
  phone: "0799000001",
  pin: "804613",
  email: "Manager@Shop.test",
  password: 'Tembo "kijani" \\ mlima#47',
};

// One tenant with two branches and one of another tenant, each branch's row put as a seed would.
async function shopBackend(t) {
  const backend = await testBackend(t);
  const at = new Date().toISOString();
  backend.state.putRow("tenants", 1, fullRow("tenants", { name: "Shop", updated_at: at, created_at: at }));
  backend.state.putRow("tenants", 2, fullRow("tenants", { name: "Other", updated_at: at, created_at: at }));
  for (const [id, tenant] of [
    [1, 1],
    [2, 1],
    [3, 2],
  ]) {
    backend.state.putRow(
      "stores",
      id,
      fullRow("stores", { tenant_id: tenant, name: `Branch ${id}`, updated_at: at, created_at: at }),
    );
  }
  return backend;
}

const postJson = (backend, path, value, headers = {}) =>
  plainRequest(backend.ports.api, {
    method: "POST",
    path,
    headers: { "Content-Type": "application/json", ...headers },
    body: JSON.stringify(value),
  });

test("accounts: a refused account changes nothing", async (t) => {
  const backend = await shopBackend(t);
  const control = controlClient(backend);
  assert.equal((await control.post("/accounts", ACCOUNT)).status, 200);
  const users = () => [...backend.state.table("users").keys()];
  const before = users();
  const refused = [
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", colour: "red" }, 400, /unknown field "colour"/],
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", tenant: 9 }, 400, /tenant/],
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", tenant: "1" }, 400, /tenant/],
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", store: 3 }, 400, /store/],
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", store: 7 }, 400, /store/],
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", role: "admin" }, 400, /role/],
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", name: "" }, 400, /name/],
    [{ ...ACCOUNT, phone: "0799000002", email: "a@shop.test", password: undefined }, 400, /password/],
    [{ ...ACCOUNT, phone: undefined, email: "a@shop.test" }, 400, /a PIN needs a phone/],
    [{ ...ACCOUNT, email: "a@shop.test" }, 409, /phone is another user's/],
    [{ ...ACCOUNT, phone: "0799000002", email: "manager@SHOP.test" }, 409, /email is another user's/],
  ];
  for (const [body, status, message] of refused) {
    const reply = await control.post("/accounts", body);
    assert.equal(reply.status, status, JSON.stringify(body));
    assert.match(reply.json.error, message, JSON.stringify(body));
  }
  assert.deepEqual(users(), before);
  assert.deepEqual(Object.keys(backend.state.accounts), before);
});

test("accounts: the new user signs in with its password and its PIN, and reaches the tills as a row with the PIN's hash", async (t) => {
  const backend = await shopBackend(t);
  const control = controlClient(backend);
  const created = await control.post("/accounts", ACCOUNT);
  assert.equal(created.status, 200);
  assert.deepEqual(Object.keys(created.json), ["id"], "the answer carries no credential");
  const { id } = created.json;

  const row = backend.state.getRow("users", id);
  const stamped = { pin_hash: row.pin_hash, updated_at: row.updated_at, created_at: row.created_at };
  assert.deepEqual(
    row,
    fullRow("users", {
      tenant_id: 1,
      store_id: 1,
      role: "manager",
      email: ACCOUNT.email,
      phone: ACCOUNT.phone,
      name: ACCOUNT.name,
      status: "active",
      ...stamped,
    }),
  );
  assert.ok(Date.parse(row.created_at) > Date.now() - 60000 && row.updated_at === row.created_at);
  assert.ok(
    !row.pin_hash.includes(ACCOUNT.pin) && verifyPin(ACCOUNT.pin, row.pin_hash) && !verifyPin("804614", row.pin_hash),
  );
  const op = backend.state.bucket(backend.state.bucketName("tenant", 1)).ops.findLast((o) => o.object_type === "users");
  assert.equal(op.object_id, String(id));
  assert.equal(JSON.parse(op.data).pin_hash, row.pin_hash);

  const signIns = [
    ["/api/users/login", { email: "manager@shop.test", password: ACCOUNT.password }, 200],
    ["/api/users/login", { email: ACCOUNT.email, password: ACCOUNT.password.toUpperCase() }, 401],
    ["/api/auth/pin-login", { phone: ACCOUNT.phone, pin: ACCOUNT.pin }, 200],
    ["/api/auth/pin-login", { phone: ACCOUNT.phone, pin: "804614" }, 401],
  ];
  for (const [path, body, status] of signIns) {
    const reply = await postJson(backend, path, body);
    assert.equal(reply.status, status, `${path} ${JSON.stringify(body)}`);
    if (status === 200) assert.equal(JSON.parse(reply.body).user.id, id);
  }
});

test("tokens: every token issued, by kind and user, oldest first; those fetched and never used too", async (t) => {
  const backend = await shopBackend(t);
  const control = controlClient(backend);
  const { id } = (await control.post("/accounts", ACCOUNT)).json;
  const other = (await control.post("/accounts", { ...ACCOUNT, store: 2, phone: "0799000002", email: "b@shop.test" }))
    .json.id;

  const signIn = async (phone) =>
    JSON.parse((await postJson(backend, "/api/auth/pin-login", { phone, pin: ACCOUNT.pin })).body).token;
  const first = await signIn(ACCOUNT.phone);
  const theOthers = await signIn("0799000002");
  const second = await signIn(ACCOUNT.phone);
  const reply = await plainRequest(backend.ports.api, {
    path: "/api/ostrel/token",
    headers: { Authorization: `JWT ${second}` },
  });
  const sync = JSON.parse(reply.body).token;

  const mine = (await control.get(`/tokens?user=${id}`)).json.tokens;
  assert.deepEqual(mine, [
    { kind: "api", user: id, token: first },
    { kind: "api", user: id, token: second },
    { kind: "sync", user: id, token: sync },
  ]);
  assert.deepEqual(
    (await control.get("/tokens")).json.tokens.map((x) => x.token),
    [first, theOthers, second, sync],
  );
  assert.deepEqual(
    (await control.get(`/tokens?user=${other}`)).json.tokens.map((x) => x.token),
    [theOthers],
  );
  assert.equal((await control.get("/tokens?user=me")).status, 400);
});
