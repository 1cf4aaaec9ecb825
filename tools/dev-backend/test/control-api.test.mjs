// The control API's settings, servers, streams, tokens and state views, and how it answers requests
// it cannot act on.
import { test } from "node:test";
import assert from "node:assert/strict";
import { connect } from "node:net";
import { controlClient, plainRequest, sleep, testBackend } from "./helpers.mjs";

test("settings: a patch is checked whole, and a refused one changes nothing", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const { json: initial } = await control.get("/settings");
  const refused = [
    { framing: "xml" },
    { keepAlive: "no" },
    { apiTokenLifetime: -1 },
    { syncTokenLifetime: 1.5 },
    { tokenExpiresEvery: 0 },
    { nextTokenExpiresIn: "soon" },
    { tokenExpiresIn: 0.5 },
    { opsPerLine: 0 },
    { version: true },
    { versionMode: "absent" },
    { refuseTokenForStore: {} },
    { framing: "bson", colour: "red" }, // the good part is not applied either
    "[]",
    "{not json",
  ];
  for (const patch of refused) {
    const reply = await control.patch("/settings", patch);
    assert.equal(reply.status, 400, JSON.stringify(patch));
  }
  assert.deepEqual((await control.get("/settings")).json, initial);

  const patch = {
    framing: "ndjson",
    apiTokenLifetime: 0,
    syncTokenLifetime: 5,
    tokenExpiresEvery: 0.25,
    nextTokenExpiresIn: 0,
    tokenExpiresIn: 0,
    opsPerLine: 1,
    version: "9.9.9",
    versionMode: "not-json",
    refuseTokenForStore: 2,
  };
  const { status, json } = await control.patch("/settings", patch);
  assert.equal(status, 200);
  assert.deepEqual(json, { ...initial, ...patch });
  assert.deepEqual(backend.state.settings, { ...initial, ...patch });
  assert.equal(
    (await control.patch("/settings", { nextTokenExpiresIn: null, tokenExpiresIn: null, refuseTokenForStore: null }))
      .status,
    200,
  );
});

test("settings: the version file publishes what is set, a number as a number", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  for (const version of ["99.0.0", 20]) {
    assert.equal((await control.patch("/settings", { version })).status, 200);
    const reply = await plainRequest(backend.ports.api, { path: "/latest/version.json" });
    assert.deepEqual(JSON.parse(reply.body), { version });
  }
});

test("settings: keep-alive off closes each connection of the servers after its answer", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  for (const [keepAlive, connection] of [
    [false, "close"],
    [true, "keep-alive"],
  ]) {
    await control.patch("/settings", { keepAlive });
    const reply = await plainRequest(backend.ports.api, { headers: { Connection: "keep-alive" } });
    assert.equal(reply.header("connection"), connection, `keepAlive ${keepAlive}`);
  }
});

const refusedConnection = (port) =>
  new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.on("connect", () => {
      socket.destroy();
      resolve(false);
    });
    socket.on("error", (e) => resolve(e.code === "ECONNREFUSED"));
  });

test("servers stop and start again on their own ports, the control server stays", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const ports = { ...backend.ports };
  assert.deepEqual((await control.post("/servers/stop", { servers: ["api", "sync", "printer"] })).json, {
    stopped: ["api", "sync", "printer"],
  });
  for (const name of ["api", "sync", "printer"])
    assert.equal(await refusedConnection(ports[name]), true, `${name} stopped`);
  // Stopping what is stopped, and starting what runs, do nothing.
  assert.equal((await control.post("/servers/stop", { servers: ["api"] })).status, 200);
  const started = await control.post("/servers/start", { servers: ["api", "printer", "sync", "printer"] });
  assert.deepEqual(started.json, { started: ["api", "printer", "sync"], ports });
  assert.equal((await control.post("/servers/start", { servers: ["api", "printer"] })).status, 200);
  for (const name of ["api", "sync", "printer"])
    assert.equal(await refusedConnection(ports[name]), false, `${name} started`);
  assert.equal((await plainRequest(ports.api)).status, 404);

  for (const servers of [["control"], ["store"], "api", []]) {
    const reply = await control.post("/servers/stop", { servers });
    assert.equal(reply.status, Array.isArray(servers) && servers.length === 0 ? 200 : 400, JSON.stringify(servers));
  }
  assert.equal((await control.get("/state/summary")).status, 200);
});

// A stream as the sync service registers one: plain values, and things that are not.
function fakeStream(backend, id, extra = {}) {
  const stream = {
    id,
    clientId: `client-${id}`,
    user: 7,
    store: 3,
    framing: "bson",
    startedAt: 1000 + id,
    linesSent: 2 * id,
    socket: { destroy() {} },
    timer: setTimeout(() => {}, 0),
    closed: false,
    ...extra,
    close() {
      stream.closed = true;
      backend.removeStream(id);
    },
  };
  backend.addStream(stream);
  return stream;
}

test("streams: listed by their plain values, waited for, and closed", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  fakeStream(backend, 1, { bucketsSent: 4, buckets: ["a"] });
  const { json } = await control.get("/streams");
  assert.deepEqual(json.streams, [
    {
      id: 1,
      clientId: "client-1",
      user: 7,
      store: 3,
      framing: "bson",
      startedAt: 1001,
      linesSent: 2,
      closed: false,
      bucketsSent: 4,
    },
  ]);

  const waited = control.get("/streams/wait?count=2&timeout=5000");
  await sleep(100);
  const second = fakeStream(backend, 2);
  const reply = await waited;
  assert.equal(reply.status, 200);
  assert.deepEqual(
    reply.json.streams.map((s) => s.id),
    [1, 2],
  );

  const timedOut = await control.get("/streams/wait?count=0&timeout=200");
  assert.equal(timedOut.status, 408);
  assert.equal(timedOut.json.streams.length, 2);

  const gone = control.get("/streams/wait?count=0&timeout=5000");
  assert.deepEqual((await control.post("/streams/close")).json, { closed: 2 });
  assert.equal(second.closed, true);
  assert.deepEqual((await gone).json, { streams: [] });
  assert.equal((await control.get("/streams/wait?timeout=10")).status, 400);
});

test("tokens are revoked one by one or for a whole user", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const tokens = backend.state.tokens;
  const issue = (sub) => tokens.issue({ sub, kind: "sync" }, 600);
  const [one, other, ofUser, alsoOfUser] = [issue(1), issue(1), issue(5), issue(5)];
  assert.deepEqual((await control.post("/tokens/revoke", { token: one })).json, { revoked: true });
  assert.equal((await control.post("/tokens/revoke", { user: 5 })).status, 200);
  assert.deepEqual(
    [one, other, ofUser, alsoOfUser].map((tk) => tokens.verify(tk, "sync") !== null),
    [false, true, false, false],
  );
  for (const body of [{}, { token: "garbage" }, { token: 12 }, { user: { id: 1 } }, { jti: "x" }]) {
    assert.equal((await control.post("/tokens/revoke", body)).status, 400, JSON.stringify(body));
  }
  assert.notEqual(tokens.verify(other, "sync"), null);
});

test("rows of a table and the summary of the buckets", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  backend.state.putRow("tenants", 1, { name: "Duka", receipt_header: null });
  backend.state.putRow("stores", 4, { tenant_id: 1, name: "Westlands" });
  backend.state.putRow("stores", 9, { tenant_id: 1, name: "Karen" });
  const { json } = await control.get("/state/rows?table=stores");
  assert.deepEqual(json.rows, [
    { tenant_id: 1, name: "Westlands", id: "4" },
    { tenant_id: 1, name: "Karen", id: "9" },
  ]);
  const { json: summary } = await control.get("/state/summary");
  assert.deepEqual(
    summary.buckets.map((b) => [b.name, b.priority, b.ops, b.lastOpId]),
    [["tenant.1.e1", 1, 3, 3]],
  );
  assert.equal(summary.buckets[0].checksum, backend.state.buckets.get("tenant.1.e1").checksum);
  assert.deepEqual([summary.epoch, summary.lastOpId], [1, 3]);
  assert.equal((await control.get("/state/rows?table=nope")).status, 404);
  assert.equal((await control.get("/state/rows")).status, 400);
});

test("unknown routes are 404 and bodies that are not JSON objects 400", async (t) => {
  const backend = await testBackend(t);
  const cases = [
    ["GET", "/nothing", undefined, 404],
    ["PUT", "/log", undefined, 404],
    ["GET", "/faults/", undefined, 404],
    ["POST", "/faults", "{", 400],
    ["POST", "/faults", "[1]", 400],
    ["POST", "/faults", "null", 400],
    ["POST", "/compact", "", 200], // no fields needed: all buckets
  ];
  for (const [method, path, body, status] of cases) {
    const reply = await plainRequest(backend.ports.control, { method, path, body });
    assert.equal(reply.status, status, `${method} ${path} ${body}`);
    assert.equal(typeof JSON.parse(reply.body), "object");
  }
});
