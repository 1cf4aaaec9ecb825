// The request log as the control API serves it: long polls, the raw request as it came, filters.
import { test } from "node:test";
import assert from "node:assert/strict";
import { controlClient, rawExchange, sleep, testBackend } from "./helpers.mjs";

const REQUEST =
  "POST /v1/orders/sync?b=2&a=%20x&a=1 HTTP/1.1\r\n" +
  "Host: 127.0.0.1\r\n" +
  "X-Zeta: first\r\n" +
  "authorization: JWT abc.def\r\n" +
  "X-Zeta: second\r\n" +
  "Content-Type: application/json\r\n" +
  "Content-Length: 17\r\n" +
  "Connection: close\r\n" +
  "\r\n" +
  '{"total":"12.50"}';

test("a long poll returns the request that arrives while it waits, exactly as it was sent", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const { json: before } = await control.get("/log?wait=0");
  const started = Date.now();
  const poll = control.get(`/log?after=${before.last}&wait=5000&type=request`);
  await sleep(200);
  await rawExchange(backend.ports.api, REQUEST, 3000);
  const { status, json } = await poll;
  assert.equal(status, 200);
  assert.ok(Date.now() - started >= 200, "the poll waited for the request");
  assert.equal(json.entries.length, 1);
  const [entry] = json.entries;
  assert.equal(entry.server, "api");
  assert.equal(entry.method, "POST");
  assert.equal(entry.path, "/v1/orders/sync?b=2&a=%20x&a=1");
  assert.deepEqual(entry.headers, [
    ["Host", "127.0.0.1"],
    ["X-Zeta", "first"],
    ["authorization", "JWT abc.def"],
    ["X-Zeta", "second"],
    ["Content-Type", "application/json"],
    ["Content-Length", "17"],
    ["Connection", "close"],
  ]);
  assert.equal(entry.body, '{"total":"12.50"}');
  assert.equal(entry.status, 404);
  assert.ok(entry.startedAt <= entry.endedAt);
  assert.ok(entry.seq > before.last && json.last >= entry.seq);

  // Nothing newer: a poll with a short wait comes back empty once the wait is over.
  const quiet = Date.now();
  const { json: none } = await control.get(`/log?after=${json.last}&wait=300&type=request`);
  assert.deepEqual(none.entries, []);
  assert.ok(Date.now() - quiet >= 300);
});

test("the log's filters, and the control server's own requests kept out of it", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  await rawExchange(backend.ports.api, "GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000);
  await rawExchange(backend.ports.sync, "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000);
  for (let i = 0; i < 3; i++) await control.get("/state/summary");
  const cases = [
    {
      query: "",
      kinds: [
        "connection:api:open",
        "request:api:/a",
        "connection:api:close",
        "connection:sync:open",
        "request:sync:/b",
        "connection:sync:close",
      ],
    },
    { query: "type=request", kinds: ["request:api:/a", "request:sync:/b"] },
    { query: "server=sync", kinds: ["connection:sync:open", "request:sync:/b", "connection:sync:close"] },
    { query: "server=api&type=connection", kinds: ["connection:api:open", "connection:api:close"] },
    { query: "server=control", kinds: [] },
  ];
  // A connection's close is logged when its socket has gone, which may be after the client saw the end.
  for (let tries = 0; tries < 100; tries++) {
    const { json } = await control.get("/log?type=connection");
    if (json.entries.filter((e) => e.event === "close").length === 2) break;
    await sleep(20);
  }
  for (const c of cases) {
    const { status, json } = await control.get(`/log?${c.query}`);
    assert.equal(status, 200, c.query);
    const kinds = json.entries.map((e) =>
      e.type === "request" ? `request:${e.server}:${e.path}` : `${e.type}:${e.server}:${e.event}`,
    );
    // The close of a connection and the end of its request may come in either order.
    assert.deepEqual([...kinds].sort(), [...c.kinds].sort(), c.query || "no filter");
  }
  const { json: all } = await control.get("/log");
  assert.equal(all.last, all.entries.at(-1).seq);
  const { json: later } = await control.get(`/log?after=${all.entries[2].seq}`);
  assert.deepEqual(later.entries, all.entries.slice(3));

  for (const query of ["after=-1", "after=x", "wait=9999999", "server=printer", "type=lines"]) {
    assert.equal((await control.get(`/log?${query}`)).status, 400, query);
  }
});
