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
    {
      spec: { status: 302, headers: { Location: "https://elsewhere.example/login" } },
      status: 302,
      type: "text/plain; charset=utf-8",
      location: "https://elsewhere.example/login",
      body: "",
    },
    {
      spec: {
        status: 500,
        headers: [["content-type", "text/html; charset=utf-8"]],
        body: "<html><body><h1>Server Error</h1></body></html>",
      },
      status: 500,
      type: "text/html; charset=utf-8",
      body: "<html><body><h1>Server Error</h1></body></html>",
    },
    {
      spec: { status: 401, headers: { "Content-Type": "application/json" }, body: '{"error":"expired"}' },
      status: 401,
      type: "application/json",
      body: '{"error":"expired"}',
    },
    // A body whose length the head does not declare.
    {
      spec: { status: 502, headers: [["content-type", "text/html"]], body: "<p>bad gateway</p>", chunked: true },
      status: 502,
      type: "text/html",
      body: "<p>bad gateway</p>",
      chunked: true,
    },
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
    assert.equal(named("content-length").length, c.chunked ? 0 : 1, `${c.status}: Content-Length`);
    assert.equal(reply.header("transfer-encoding"), c.chunked ? "chunked" : undefined);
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

test("a reply dropped after the route ran: no answer, but what the route did stays done and logged", async (t) => {
  const backend = await testBackend(t, { seed: "demo" });
  const control = controlClient(backend);
  assert.equal(
    (await control.post("/faults", { server: "api", kind: "drop-after", method: "POST", path: "/api/auth/pin-login" }))
      .status,
    200,
  );
  const { json: mark } = await control.get("/log?wait=0");
  const issued = async () => (await control.get("/tokens")).json.tokens.length;
  const before = await issued();
  const body = JSON.stringify({ phone: "0711000202", pin: "1111" });
  const lost = await rawExchange(
    backend.ports.api,
    `POST /api/auth/pin-login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ${body.length}\r\nConnection: close\r\n\r\n${body}`,
    3000,
  );
  assert.deepEqual({ text: lost.text, closed: lost.closed }, { text: "", closed: true });
  assert.equal(await issued(), before + 1, "the sign-in the client never heard of issued its token");
  const { json: log } = await control.get(`/log?after=${mark.last}&wait=2000&type=request&server=api`);
  assert.deepEqual(
    log.entries.map((e) => [e.path, e.fault, e.status]),
    [["/api/auth/pin-login", "drop-after", 200]],
  );
  // Armed once: the next one is answered.
  assert.equal(
    (
      await plainRequest(backend.ports.api, {
        method: "POST",
        path: "/api/auth/pin-login",
        headers: { "Content-Type": "application/json" },
        body,
      })
    ).status,
    200,
  );
});

test("a fault takes only the requests it names, as many times as its count", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  await control.post("/faults", {
    server: "api",
    kind: "status",
    status: 418,
    method: "POST",
    path: "/v1/orders",
    count: 2,
  });
  const cases = [
    { method: "GET", path: "/v1/orders", status: 404 }, // another method
    { method: "POST", path: "/v1/order", status: 404 }, // not under the prefix
    { method: "POST", path: "/v1/orders/7?x=1", status: 418 },
    { method: "POST", path: "/v1/orders", status: 418 },
    { method: "POST", path: "/v1/orders", status: 404 }, // the count is spent
  ];
  for (const c of cases) {
    const reply = await plainRequest(backend.ports.api, {
      method: c.method,
      path: c.path,
      body: c.method === "POST" ? "{}" : undefined,
    });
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
  assert.deepEqual(
    listed.json.faults.map((f) => [f.id, f.kind, f.remaining]),
    [
      [first.json.id, "delay", 3],
      [second.json.id, "cut", 1],
    ],
  );
  assert.deepEqual((await control.delete("/faults")).json, { cleared: 2 });
  assert.deepEqual((await control.get("/faults")).json, { faults: [] });

  const refused = [
    { server: "store", kind: "drop" },
    { server: "api", kind: "explode" },
    { server: "api", kind: "status" },
    { server: "api", kind: "status", status: 700 },
    { server: "api", kind: "status", status: 500, headers: [["Location"]] },
    { server: "api", kind: "status", status: 500, chunked: "yes" },
    { server: "api", kind: "delay", ms: -1 },
    { server: "api", kind: "delay", ms: 5, count: 0 },
    { server: "api", kind: "drop", path: "no-slash" },
    { server: "api", kind: "drop", lines: 3 },
    { server: "api", kind: "cut", lines: 1 },
    { server: "sync", kind: "pieces", size: 0 },
    { server: "sync", kind: "content-type", value: "application/json", framing: "xml" },
    { server: "api", kind: "drop", share: 0 },
    { server: "api", kind: "drop", share: 1.5 },
    { server: "api", kind: "drop", share: "0.3" },
    { server: "api", kind: "drop", seed: 4 },
    { server: "api", kind: "drop", share: 0.3, seed: -1 },
    { server: "api", kind: "drop", share: 0.3, seed: 2 ** 32 },
    { server: "api", kind: "drop", share: 0.3, seed: 1.5 },
  ];
  for (const spec of refused) {
    const reply = await control.post("/faults", spec);
    assert.equal(reply.status, 400, JSON.stringify(spec));
    assert.equal(typeof reply.json.error, "string");
  }
  assert.deepEqual((await control.get("/faults")).json, { faults: [] });
  // A body framed apart from its label is armed like any other fault.
  const labelled = await control.post("/faults", {
    server: "sync",
    kind: "content-type",
    value: "application/json",
    framing: "bson",
  });
  assert.equal(labelled.status, 200);
  assert.deepEqual(
    (await control.get("/faults")).json.faults.map((f) => [f.kind, f.value, f.framing]),
    [["content-type", "application/json", "bson"]],
  );
});

// The faults a run of requests met, one letter each: s for a status fault, - for none.
async function pattern(backend, n, { path = "/v1/orders", server = "api" } = {}) {
  let seen = "";
  for (let i = 0; i < n; i++) seen += (await plainRequest(backend.ports[server], { path })).status === 503 ? "s" : "-";
  return seen;
}

test("a fault with a share takes about that share of its requests, the same ones again for the same seed", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const runs = [
    { share: 0.3, seed: 7 },
    { share: 0.3, seed: 7 },
    { share: 0.3, seed: 8 },
    { share: 0.3, seed: 7, server: "sync" },
    { share: 1, seed: 7 },
  ];
  const seen = [];
  for (const { server = "api", ...run } of runs) {
    await control.delete("/faults");
    await control.post("/faults", { server, kind: "status", status: 503, ...run });
    seen.push(await pattern(backend, 200, { server }));
    const [armed] = (await control.get("/faults")).json.faults;
    // Still armed, with what it met and what it took.
    assert.deepEqual(
      [armed.remaining, armed.seen, armed.taken],
      [null, 200, [...seen.at(-1)].filter((c) => c === "s").length],
    );
  }
  const share = (text) => [...text].filter((c) => c === "s").length / text.length;
  // 200 draws of 0.3: the share lies within 0.3 +- 0.1 but for about one seed in 400.
  for (const text of seen.slice(0, 3)) assert.ok(Math.abs(share(text) - 0.3) < 0.1, `share ${share(text)}`);
  assert.equal(seen[0], seen[1], "the same seed takes the same requests");
  assert.notEqual(seen[0], seen[2], "another seed takes others");
  assert.equal(seen[3], seen[0], "the sync service draws as the store back end does");
  assert.equal(seen[4], "s".repeat(200));
});

test("a shared fault draws only for the requests it matches, stops after count, and leaves the rest to the faults after it", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  await control.post("/faults", {
    server: "api",
    kind: "status",
    status: 503,
    path: "/v1/orders",
    share: 0.5,
    seed: 3,
  });
  const alone = await pattern(backend, 60);
  await control.delete("/faults");

  // Requests of another path in between draw nothing: the orders meet the same faults as alone.
  await control.post("/faults", {
    server: "api",
    kind: "status",
    status: 503,
    path: "/v1/orders",
    share: 0.5,
    seed: 3,
  });
  let mixed = "";
  for (let i = 0; i < 60; i++) {
    assert.equal((await plainRequest(backend.ports.api, { path: "/v1/other" })).status, 404);
    mixed += await pattern(backend, 1);
  }
  assert.equal(mixed, alone);
  await control.delete("/faults");

  // A count ends the fault after that many taken; what it passes over goes to the next fault.
  await control.post("/faults", { server: "api", kind: "status", status: 503, share: 0.5, seed: 3, count: 5 });
  await control.post("/faults", { server: "api", kind: "status", status: 418, share: 1 });
  const statuses = [];
  for (let i = 0; i < 30; i++) statuses.push((await plainRequest(backend.ports.api, { path: "/v1/orders" })).status);
  assert.equal(statuses.filter((s) => s === 503).length, 5);
  assert.equal(statuses.filter((s) => s === 418).length, 25);
  assert.equal(
    statuses.lastIndexOf(503),
    alone
      .split("")
      .map((c, i) => (c === "s" ? i : -1))
      .filter((i) => i >= 0)[4],
    "the first five of the alone run",
  );
  assert.deepEqual(
    (await control.get("/faults")).json.faults.map((f) => [f.status, f.remaining, f.taken]),
    [[418, null, 25]],
  );
});

test("silence on the store back end sends the head and half the body, then nothing, until the client gives up", async (t) => {
  const backend = await testBackend(t);
  await controlClient(backend).post("/faults", { server: "api", kind: "silence" });
  const silent = await rawExchange(backend.ports.api, GET, 800);
  const whole = await rawExchange(backend.ports.api, GET, 3000);
  assert.equal(silent.closed, false);
  assert.equal(whole.closed, true);
  const [head, body] = whole.text.split("\r\n\r\n");
  assert.match(head, /^HTTP\/1\.1 404 /);
  const [silentHead, silentBody] = silent.text.split("\r\n\r\n");
  assert.equal(silentHead, head.replace(/Date: .*/, silentHead.match(/Date: .*/)[0]));
  assert.equal(silentBody, body.slice(0, Math.floor(body.length / 2)));
  assert.ok(silentBody.length > 0 && silentBody.length < body.length);
});
