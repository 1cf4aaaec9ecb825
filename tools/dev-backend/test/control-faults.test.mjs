// Faults armed through the control API, seen from plain clients of the store back end's server. The
// store routes do not matter here: a fault applies before any route.
import { test } from "node:test";
import assert from "node:assert/strict";
import { controlClient, plainRequest, rawExchange, testBackend } from "./helpers.mjs";

const GET = "GET /anything HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

test("a status fault answers its status, its headers once each, and its body", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const cases = [
    { spec: { status: 503, body: "busy" }, status: 503, type: "text/plain; charset=utf-8", body: "busy" },
    { spec: { status: 302, headers: { Location: "https://elsewhere.example/login" } }, status: 302, type: "text/plain; charset=utf-8", location: "https://elsewhere.example/login", body: "" },
    {
      spec: { status: 500, headers: [["content-type", "text/html; charset=utf-8"]], body: "<html><body><h1>Server Error</h1></body></html>" },
      status: 500, type: "text/html; charset=utf-8", body: "<html><body><h1>Server Error</h1></body></html>",
    },
    { spec: { status: 401, headers: { "Content-Type": "application/json" }, body: '{"error":"expired"}' }, status: 401, type: "application/json", body: '{"error":"expired"}' },
  ];
  for (const c of cases) {
    const armed = await control.post("/faults", { server: "api", kind: "status", ...c.spec });
    assert.equal(armed.status, 200, JSON.stringify(armed.json));
    const reply = await plainRequest(backend.ports.api, { path: "/v1/products?page=2" });
    assert.equal(reply.status, c.status);
    assert.equal(reply.body, c.body);
    const named = (name) => reply.headers.filter(([n]) => n.toLowerCase() === name);
    assert.equal(named("content-type").length, 1, `${c.status}: one Content-Type`);
    assert.equal(reply.header("content-type"), c.type);
    assert.equal(named("content-length").length, 1, `${c.status}: one Content-Length`);
    if (c.location) assert.equal(reply.header("location"), c.location);
  }
  // Each was armed for one request: the next goes to the routes, which know no such path.
  assert.equal((await plainRequest(backend.ports.api, { path: "/v1/products" })).status, 404);
});

test("a delayed request is answered after its delay, as usual", async (t) => {
  const backend = await testBackend(t);
  await controlClient(backend).post("/faults", { server: "api", kind: "delay", ms: 400 });
  const started = Date.now();
  const reply = await plainRequest(backend.ports.api, { path: "/slow" });
  assert.ok(Date.now() - started >= 400, `answered after ${Date.now() - started} ms`);
  assert.equal(reply.status, 404);
});

test("a hung request gets no head; a dropped one loses its connection", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  await control.post("/faults", { server: "api", kind: "hang" });
  const hung = await rawExchange(backend.ports.api, GET, 600);
  assert.deepEqual({ text: hung.text, closed: hung.closed }, { text: "", closed: false });

  await control.post("/faults", { server: "api", kind: "drop" });
  const dropped = await rawExchange(backend.ports.api, GET, 3000);
  assert.deepEqual({ text: dropped.text, closed: dropped.closed }, { text: "", closed: true });
  await assert.rejects(async () => {
    await control.post("/faults", { server: "api", kind: "drop" });
    await plainRequest(backend.ports.api);
  }, /socket hang up|ECONNRESET/);

  const after = await rawExchange(backend.ports.api, GET, 3000);
  assert.match(after.text, /^HTTP\/1\.1 404 /);
});

test("a fault takes only the requests it names, as many times as its count", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  await control.post("/faults", { server: "api", kind: "status", status: 418, method: "POST", path: "/v1/orders", count: 2 });
  const cases = [
    { method: "GET", path: "/v1/orders", status: 404 }, // another method
    { method: "POST", path: "/v1/order", status: 404 }, // not under the prefix
    { method: "POST", path: "/v1/orders/7?x=1", status: 418 },
    { method: "POST", path: "/v1/orders", status: 418 },
    { method: "POST", path: "/v1/orders", status: 404 }, // the count is spent
  ];
  for (const c of cases) {
    const reply = await plainRequest(backend.ports.api, { method: c.method, path: c.path, body: c.method === "POST" ? "{}" : undefined });
    assert.equal(reply.status, c.status, `${c.method} ${c.path}`);
  }
  // A sync fault leaves the store back end alone.
  await control.post("/faults", { server: "sync", kind: "status", status: 500 });
  assert.equal((await plainRequest(backend.ports.api)).status, 404);
  assert.equal((await plainRequest(backend.ports.sync)).status, 500);
});

test("faults are listed, cleared, and refused when they would not do what they say", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const first = await control.post("/faults", { server: "api", kind: "delay", ms: 10, count: 3 });
  const second = await control.post("/faults", { server: "sync", kind: "cut", lines: 2 });
  assert.notEqual(first.json.id, second.json.id);
  const listed = await control.get("/faults");
  assert.deepEqual(listed.json.faults.map((f) => [f.id, f.kind, f.remaining]), [[first.json.id, "delay", 3], [second.json.id, "cut", 1]]);
  assert.deepEqual((await control.delete("/faults")).json, { cleared: 2 });
  assert.deepEqual((await control.get("/faults")).json, { faults: [] });

  const refused = [
    { server: "store", kind: "drop" },
    { server: "api", kind: "explode" },
    { server: "api", kind: "status" },
    { server: "api", kind: "status", status: 700 },
    { server: "api", kind: "status", status: 500, headers: [["Location"]] },
    { server: "api", kind: "delay", ms: -1 },
    { server: "api", kind: "delay", ms: 5, count: 0 },
    { server: "api", kind: "drop", path: "no-slash" },
    { server: "api", kind: "drop", lines: 3 },
    { server: "api", kind: "cut", lines: 1 },
    { server: "sync", kind: "pieces", size: 0 },
    { server: "sync", kind: "content-type", value: "application/json", framing: "xml" },
  ];
  for (const spec of refused) {
    const reply = await control.post("/faults", spec);
    assert.equal(reply.status, 400, JSON.stringify(spec));
    assert.equal(typeof reply.json.error, "string");
  }
  assert.deepEqual((await control.get("/faults")).json, { faults: [] });
  // A body framed apart from its label is armed like any other fault.
  const labelled = await control.post("/faults", { server: "sync", kind: "content-type", value: "application/json", framing: "bson" });
  assert.equal(labelled.status, 200);
  assert.deepEqual((await control.get("/faults")).json.faults.map((f) => [f.kind, f.value, f.framing]), [["content-type", "application/json", "bson"]]);
});
