// What the sync client's upload side meets: its transactions of local changes applied to the data
// set once each (POST /api/ostrel/crud on the store back end), the rows coming back down open
// streams, write checkpoints claimed by the checkpoints that hold them, and the faults of both
// routes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { controlClient, plainRequest, rawExchange } from "./helpers.mjs";
import { plainRequest as rawRequest } from "../testing/plain-http.mjs";
import { NDJSON, BSON_STREAM, openSyncStream, kindOf } from "../testing/sync-client.mjs";
import { Dataset, startTestBackend, syncToken } from "../testing/sync-fixture.mjs";
import { DEMO_ACCOUNTS } from "../lib/seeds/demo.mjs";

const FRAMINGS = [
  ["ndjson", NDJSON],
  ["bson", BSON_STREAM],
];
const CASHIER = DEMO_ACCOUNTS.find((a) => a.key === "kileleCashier");
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let backend;
let control;
let token;

before(async () => {
  backend = await startTestBackend({ seed: "demo" });
  control = controlClient(backend);
  const login = await api("POST", "/api/users/login", { email: CASHIER.email, password: CASHIER.password }, null);
  assert.equal(login.status, 200);
  token = login.json.token;
});

after(() => backend.close());

// A request to the store back end; `auth` is the Authorization header (the cashier's by default,
// null for none).
async function api(method, path, value, auth = `JWT ${token}`, port = backend.ports.api) {
  const headers = {};
  if (auth !== null) headers.Authorization = auth;
  const body = value === undefined ? undefined : typeof value === "string" ? value : JSON.stringify(value);
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const reply = await plainRequest(port, { method, path, headers, body });
  let json;
  try {
    json = JSON.parse(reply.body);
  } catch {
    json = undefined;
  }
  return { ...reply, json };
}

const crud = (body, auth) => api("POST", "/api/ostrel/crud", body, auth);

async function writeCheckpoint(clientId, b = backend) {
  const res = rawRequest(b.ports.sync, {
    path: `/write-checkpoint2.json?client_id=${clientId}`,
    headers: { Authorization: `Token ${syncToken(b)}` },
  });
  const text = (await res.whole()).toString("utf8");
  assert.equal(res.status, 200, text);
  return JSON.parse(text).data.write_checkpoint;
}

// A data set of buckets `a` (priority 1) and `b` (priority 3) holding the given rows, through the
// control API, as a test of the client would load it.
async function loadDataset(rows = []) {
  const loaded = await control.post("/dataset/load", {
    buckets: [
      { name: "a", priority: 1 },
      { name: "b", priority: 3 },
    ],
    rows,
  });
  assert.equal(loaded.status, 200, JSON.stringify(loaded.json));
}

const opsSince = (lastOpId) =>
  ["a", "b"]
    .flatMap((name) =>
      backend.state.buckets
        .get(name)
        .ops.filter((op) => op.op_id > lastOpId)
        .map((op) => ({ ...op, bucket: name })),
    )
    .sort((x, y) => x.op_id - y.op_id)
    .map((op) => [op.bucket, op.op, op.object_type, op.object_id, op.data === null ? null : JSON.parse(op.data)]);

async function stateRows(table) {
  const { status, json } = await control.get(`/state/rows?table=${table}`);
  assert.equal(status, 200, JSON.stringify(json));
  return Object.fromEntries(json.rows.map(({ id, ...rest }) => [id, rest]));
}

test("a transaction's entries apply in order to the data set's rows, each in the bucket that holds its row", async () => {
  await loadDataset([
    { bucket: "a", table: "items", id: "1", data: { name: "one", qty: 1 } },
    { bucket: "b", table: "items", id: "2", data: { name: "two", qty: 2 } },
    { bucket: "b", table: "items", id: "text", data: "not an object" },
    { bucket: "b", table: "notes", id: "1", data: { body: "kept" } },
  ]);
  const start = backend.state.lastOpId;
  const entries = [
    [
      { op: "PUT", type: "items", id: "2", data: { name: "two again" } },
      ["b", "PUT", "items", "2", { name: "two again" }],
    ],
    [
      { op: "PUT", type: "items", id: "new", data: { x: 1 }, metadata: "m", old: null },
      ["a", "PUT", "items", "new", { x: 1 }],
    ],
    [
      { op: "PATCH", type: "items", id: "1", data: { qty: 5, note: null } },
      ["a", "PUT", "items", "1", { name: "one", qty: 5, note: null }],
    ],
    [{ op: "PATCH", type: "items", id: "missing", data: { qty: 7 } }, ["a", "PUT", "items", "missing", { qty: 7 }]],
    [{ op: "PATCH", type: "items", id: "text", data: { qty: 8 } }, ["b", "PUT", "items", "text", { qty: 8 }]],
    [{ op: "PATCH", type: "items", id: "new", data: { y: 2 } }, ["a", "PUT", "items", "new", { x: 1, y: 2 }]],
    [{ op: "DELETE", type: "items", id: "missing", old: { qty: 7 } }, ["a", "REMOVE", "items", "missing", null]],
    [{ op: "DELETE", type: "items", id: "ghost" }, null],
    [{ op: "PUT", type: "fresh", id: "f1" }, ["a", "PUT", "fresh", "f1", {}]],
  ];
  const reply = await crud({ client_id: "till-1", transaction_id: 1, entries: entries.map(([entry]) => entry) });
  assert.equal(reply.status, 200, reply.body);
  assert.deepEqual(reply.json, { applied: entries.length, lastOpId: String(backend.state.lastOpId) });
  assert.deepEqual(opsSince(start), entries.map(([, op]) => op).filter(Boolean));

  assert.deepEqual(await stateRows("items"), {
    1: { name: "one", qty: 5, note: null },
    2: { name: "two again" },
    text: { qty: 8 },
    new: { x: 1, y: 2 },
  });
  assert.deepEqual(await stateRows("notes"), { 1: { body: "kept" } });
  assert.deepEqual(await stateRows("fresh"), { f1: {} });
  // The app's own tables are read as before, and a table no one named is unknown.
  assert.ok(Object.keys(await stateRows("stores")).length > 0);
  assert.equal((await control.get("/state/rows?table=never")).status, 404);

  // A row whose every row went is a table still known, now empty.
  const gone = await crud({
    client_id: "till-1",
    transaction_id: 2,
    entries: [{ op: "DELETE", type: "fresh", id: "f1" }],
  });
  assert.equal(gone.status, 200, gone.body);
  assert.deepEqual(await stateRows("fresh"), {});
});

test("a transaction applies once per client and transaction id, until the data set changes", async (t) => {
  await loadDataset();
  const put = (id) => [{ op: "PUT", type: "items", id, data: { id } }];
  const steps = [
    { client: "till-1", tx: 1, applied: true },
    { client: "till-1", tx: 1, applied: false },
    { client: "till-1", tx: 2, applied: true },
    { client: "till-2", tx: 1, applied: true },
    { client: "till-2", tx: 1, applied: false },
    { reload: true },
    { client: "till-1", tx: 1, applied: true },
    { client: "till-1", tx: 1, applied: false },
  ];
  for (const [index, step] of steps.entries()) {
    if (step.reload) {
      await loadDataset();
      continue;
    }
    const id = `${step.client}-${step.tx}-${index}`;
    const before = backend.state.lastOpId;
    const reply = await crud({ client_id: step.client, transaction_id: step.tx, entries: put(id) });
    assert.equal(reply.status, 200, `step ${index}: ${reply.body}`);
    if (step.applied) {
      assert.deepEqual(reply.json, { applied: 1, lastOpId: String(before + 1) }, `step ${index}`);
      assert.deepEqual(Object.keys(await stateRows("items")).includes(id), true, `step ${index}`);
    } else {
      assert.deepEqual(reply.json, { duplicate: true }, `step ${index}`);
      assert.equal(backend.state.lastOpId, before, `step ${index}: a repeat appended operations`);
      assert.equal(Object.keys(await stateRows("items")).includes(id), false, `step ${index}`);
    }
  }

  await t.test("a repeat is known after a restart of a back end that keeps its state", async () => {
    const dir = mkdtempSync(join(tmpdir(), "devbe-uploads-"));
    t.after(() => rmSync(dir, { recursive: true, force: true }));
    let outcome = null;
    for (const round of [0, 1]) {
      const b = await startTestBackend({ state: dir, seed: "demo" });
      try {
        if (round === 0) new Dataset(b.state, [["a", 1]]);
        const login = await api(
          "POST",
          "/api/users/login",
          { email: CASHIER.email, password: CASHIER.password },
          null,
          b.ports.api,
        );
        const body = JSON.stringify({ client_id: "till-9", transaction_id: 4, entries: put("kept") });
        const reply = await api("POST", "/api/ostrel/crud", body, `JWT ${login.json.token}`, b.ports.api);
        assert.equal(reply.status, 200, reply.body);
        if (round === 0) outcome = reply.json;
        else assert.deepEqual(reply.json, { duplicate: true }, JSON.stringify(outcome));
        assert.equal(b.state.buckets.get("a").ops.length, 1);
      } finally {
        await b.close();
      }
    }
  });
});

test("a body that breaks the rules is refused whole with a message naming the field", async () => {
  await loadDataset([{ bucket: "a", table: "items", id: "1", data: { n: 1 } }]);
  const good = { op: "PUT", type: "items", id: "2", data: { n: 2 } };
  const body = (changes) => ({ client_id: "till-1", transaction_id: 10, entries: [good], ...changes });
  const cases = [
    [[good], /the body must be a JSON object/],
    [{ transaction_id: 1, entries: [good] }, /client_id is required/],
    [body({ client_id: 5 }), /client_id must be a non-empty text/],
    [body({ client_id: "" }), /client_id must be a non-empty text/],
    [body({ transaction_id: "10" }), /transaction_id must be a whole number/],
    [body({ transaction_id: 1.5 }), /transaction_id must be a whole number/],
    [body({ entries: undefined }), /entries is required/],
    [body({ entries: {} }), /entries must be a list/],
    [body({ entries: [] }), /entries must hold at least one entry/],
    [body({ extra: 1 }), /unknown field extra/],
    [body({ entries: [good, "PUT"] }), /entries\[1\]\. must be an object/],
    [body({ entries: [good, { type: "items", id: "3" }] }), /entries\[1\]\.op is required/],
    [body({ entries: [good, { ...good, op: "INSERT" }] }), /entries\[1\]\.op must be one of PUT, PATCH, DELETE/],
    [body({ entries: [good, { ...good, op: "put" }] }), /entries\[1\]\.op must be one of/],
    [body({ entries: [good, { ...good, type: "" }] }), /entries\[1\]\.type must be a non-empty text/],
    [body({ entries: [good, { ...good, id: 3 }] }), /entries\[1\]\.id must be a non-empty text/],
    [body({ entries: [good, { ...good, data: [1] }] }), /entries\[1\]\.data must be an object or null/],
    [body({ entries: [good, { ...good, data: "{}" }] }), /entries\[1\]\.data must be an object or null/],
    [body({ entries: [good, { ...good, metadata: 5 }] }), /entries\[1\]\.metadata must be a text or null/],
    [body({ entries: [good, { ...good, old: "x" }] }), /entries\[1\]\.old must be an object or null/],
    [body({ entries: [good, { ...good, subkey: "s" }] }), /unknown field entries\[1\]\.subkey/],
  ];
  const before = backend.state.lastOpId;
  for (const [value, message] of cases) {
    const reply = await crud(value);
    assert.equal(reply.status, 400, JSON.stringify(value));
    assert.match(reply.json.errors[0].message, message);
  }
  assert.equal(backend.state.lastOpId, before, "a refused transaction appended operations");
  // Nor was any of them recorded: the same transaction, well formed, applies.
  assert.deepEqual((await crud(body({}))).json, { applied: 1, lastOpId: String(before + 1) });
});

test("the store back end's token rules hold, and without a data set nothing applies", async () => {
  await loadDataset();
  const value = { client_id: "till-1", transaction_id: 20, entries: [{ op: "DELETE", type: "items", id: "1" }] };
  const syncTokenText = syncToken(backend);
  const cases = [
    ["no Authorization", null, 401],
    ["a sync token", `JWT ${syncTokenText}`, 401],
    ["the scheme Bearer", `Bearer ${token}`, 400],
  ];
  for (const [name, auth, status] of cases) {
    const reply = await crud(value, auth);
    assert.equal(reply.status, status, name);
  }
  const text = await api("POST", "/api/ostrel/crud", "not json");
  assert.equal(text.status, 400);
  assert.match(text.json.error, /not JSON/);
  assert.equal((await api("GET", "/api/ostrel/crud")).status, 404);

  assert.equal((await control.delete("/dataset")).status, 200);
  const before = backend.state.lastOpId;
  const refused = await crud(value);
  assert.equal(refused.status, 409);
  assert.match(refused.json.error, /data set/);
  assert.equal(backend.state.lastOpId, before);

  // Each request is in the log with its body and answer.
  const logged = backend.log.since(0, (e) => e.type === "request" && e.path === "/api/ostrel/crud").at(-1);
  assert.deepEqual([logged.method, logged.status, JSON.parse(logged.body)], ["POST", 409, value]);
});

test("uploaded rows come down open streams, and the write checkpoint after them with every later checkpoint", async (t) => {
  for (const [framing, accept] of FRAMINGS) {
    await t.test(framing, async (st) => {
      await loadDataset([{ bucket: "b", table: "items", id: "1", data: { n: 1 } }]);
      const mine = openSyncStream(backend.ports.sync, {
        token: syncToken(backend),
        accept,
        framing,
        request: { client_id: `till-${framing}` },
      });
      const theirs = openSyncStream(backend.ports.sync, {
        token: syncToken(backend),
        accept,
        framing,
        request: { client_id: "someone-else" },
      });
      st.after(() => [mine, theirs].forEach((s) => s.close()));
      for (const s of [mine, theirs]) assert.ok(await s.until("token_expires_in"));
      assert.equal(mine.lines[0].checkpoint.write_checkpoint, null);

      const upload = await crud({
        client_id: `till-${framing}`,
        transaction_id: 1,
        entries: [
          { op: "PATCH", type: "items", id: "1", data: { m: 2 } },
          { op: "PUT", type: "items", id: "2", data: { n: 2 } },
        ],
      });
      assert.equal(upload.status, 200, upload.body);
      for (const s of [mine, theirs]) assert.ok(await s.until("checkpoint_complete", 2));
      const held = () => new Map([...mine.model.rows()].map(([key, data]) => [key, JSON.parse(data)]));
      assert.deepEqual(
        held(),
        new Map([
          ["items/1/null", { n: 1, m: 2 }],
          ["items/2/null", { n: 2 }],
        ]),
      );

      const n = await writeCheckpoint(`till-${framing}`);
      assert.ok(await mine.until("checkpoint_complete", 3));
      const diffs = () => mine.lines.filter((l) => kindOf(l) === "checkpoint_diff").map((l) => l.checkpoint_diff);
      assert.equal(diffs().at(-1).write_checkpoint, n);
      assert.equal(typeof n, "string");

      // A later change of the rows keeps the client's write checkpoint in its checkpoint.
      assert.equal(
        (
          await crud({
            client_id: "someone-else",
            transaction_id: 1,
            entries: [{ op: "DELETE", type: "items", id: "2" }],
          })
        ).status,
        200,
      );
      assert.ok(await mine.until("checkpoint_complete", 4));
      assert.equal(diffs().at(-1).write_checkpoint, n);
      assert.equal(
        diffs()
          .at(-1)
          .updated_buckets.map((b) => b.bucket)
          .join(),
        "a",
      );
      assert.deepEqual(held(), new Map([["items/1/null", { n: 1, m: 2 }]]));
      assert.deepEqual(mine.model.failures(), []);

      assert.ok(await theirs.until("checkpoint_complete", 3));
      await sleep(100);
      assert.equal(
        theirs.lines.filter((l) => kindOf(l) === "checkpoint_complete").length,
        3,
        "another client's write checkpoint reached this stream",
      );
      assert.ok(
        theirs.lines.every((l) => l.checkpoint_diff === undefined || l.checkpoint_diff.write_checkpoint === null),
      );
    });
  }
});

test("a data set sent in several checkpoints claims the write checkpoint only in those that reach it", async (t) => {
  for (const [framing, accept] of FRAMINGS) {
    await t.test(framing, async (st) => {
      const b = await startTestBackend();
      st.after(() => b.close());
      const set = new Dataset(
        b.state,
        [
          ["p1", 1],
          ["p3", 3],
        ],
        { perCheckpoint: 5 },
      );
      set.generate(20, { seed: 5 });
      const first = await writeCheckpoint("till-1", b);
      set.generate(20, { seed: 6 });
      const second = await writeCheckpoint("till-1", b);
      const stream = openSyncStream(b.ports.sync, {
        token: syncToken(b),
        accept,
        framing,
        request: { client_id: "till-1" },
      });
      st.after(() => stream.close());
      assert.ok(await stream.until("checkpoint_complete", 8));
      const claims = stream.lines
        .filter((l) => kindOf(l) === "checkpoint" || kindOf(l) === "checkpoint_diff")
        .map((l) => {
          const c = l.checkpoint ?? l.checkpoint_diff;
          return [Number(c.last_op_id), c.write_checkpoint];
        });
      assert.deepEqual(
        claims,
        [5, 10, 15, 20, 25, 30, 35, 40].map((upTo) => [upTo, upTo < 20 ? null : upTo < 40 ? first : second]),
      );
      assert.deepEqual(stream.model.failures(), []);
    });
  }
});

test("the usual faults apply to the write-checkpoint route and to uploads", async (t) => {
  await loadDataset();
  const wc = (text) =>
    `GET /write-checkpoint2.json?client_id=c HTTP/1.1\r\nHost: x\r\nAuthorization: Token ${syncToken(backend)}\r\nConnection: close\r\n\r\n${text ?? ""}`;
  const upload = (tx) => {
    const body = JSON.stringify({
      client_id: "till-f",
      transaction_id: tx,
      entries: [{ op: "PUT", type: "items", id: `f${tx}`, data: {} }],
    });
    return `POST /api/ostrel/crud HTTP/1.1\r\nHost: x\r\nAuthorization: JWT ${token}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\nConnection: close\r\n\r\n${body}`;
  };
  const routes = [
    {
      name: "write checkpoint",
      server: "sync",
      path: "/write-checkpoint2.json",
      port: () => backend.ports.sync,
      request: () => wc(),
      done: () => backend.state.writeCheckpointCounter,
    },
    {
      name: "upload",
      server: "api",
      path: "/api/ostrel/crud",
      port: () => backend.ports.api,
      request: (i) => upload(i),
      done: () => backend.state.lastOpId,
    },
  ];
  let tx = 100;
  for (const route of routes) {
    await t.test(route.name, async () => {
      const cases = [
        {
          kind: "status",
          spec: { status: 503, body: "busy" },
          ms: 2000,
          expect: (r) => /^HTTP\/1\.1 503 /.test(r.text) && r.text.endsWith("busy"),
          applied: false,
        },
        {
          kind: "delay",
          spec: { ms: 300 },
          ms: 3000,
          expect: (r) => /^HTTP\/1\.1 200 /.test(r.text) && r.elapsed >= 300,
          applied: true,
        },
        { kind: "hang", spec: {}, ms: 400, expect: (r) => r.text === "" && !r.closed, applied: false },
        { kind: "drop", spec: {}, ms: 2000, expect: (r) => r.text === "" && r.closed, applied: false },
      ];
      for (const c of cases) {
        const armed = await control.post("/faults", {
          server: route.server,
          path: route.path,
          kind: c.kind,
          ...c.spec,
        });
        assert.equal(armed.status, 200, JSON.stringify(armed.json));
        const before = route.done();
        const started = Date.now();
        const reply = await rawExchange(route.port(), route.request(++tx), c.ms);
        reply.elapsed = Date.now() - started;
        assert.ok(c.expect(reply), `${c.kind}: ${JSON.stringify(reply)}`);
        assert.equal(route.done() !== before, c.applied, `${c.kind}: applied`);
      }
    });
  }
});

test("body and content-length faults answer the write-checkpoint route as they say, and wait for it", async (t) => {
  const ask = () =>
    rawRequest(backend.ports.sync, {
      path: "/write-checkpoint2.json?client_id=till-b",
      headers: { Authorization: `Token ${syncToken(backend)}` },
    });
  const bodies = [
    { spec: { text: '{"data":{"write_checkpoint":' }, body: '{"data":{"write_checkpoint":' },
    { spec: { text: '{"data":{"write_checkpoint":5}}' }, body: '{"data":{"write_checkpoint":5}}' },
    { spec: { text: "" }, body: "" },
    { spec: { text: "ab", repeat: 3_000_000 }, body: "ab".repeat(3_000_000) },
  ];
  for (const { spec, body } of bodies) {
    await t.test(`body of ${body.length} bytes`, async () => {
      // Armed without a path: a stream request, or a request of the store back end, leaves it be.
      await control.post("/faults", { server: "sync", kind: "body", ...spec });
      const stream = openSyncStream(backend.ports.sync, { token: syncToken(backend) });
      assert.ok(await stream.until("checkpoint_complete"));
      stream.close();
      const before = backend.state.writeCheckpointCounter;
      const res = ask();
      const got = (await res.whole(10000)).toString("utf8");
      assert.equal(res.status, 200);
      assert.equal(res.headers["content-type"], "application/json");
      assert.equal(got.length, body.length);
      assert.ok(got === body, "the body is not the fault's text");
      assert.equal(backend.state.writeCheckpointCounter, before, "a body fault issued a write checkpoint");
      assert.deepEqual((await control.get("/faults")).json.faults, []);
    });
  }
  for (const value of [2_000_000, 10, 1]) {
    await t.test(`content-length ${value}`, async () => {
      await control.post("/faults", { server: "sync", kind: "content-length", value });
      const before = backend.state.writeCheckpointCounter;
      const res = ask();
      assert.ok(await res.waitFor(() => res.closed, 3000), "the connection stayed open");
      assert.equal(res.status, 200);
      assert.equal(res.headers["content-length"], String(value));
      assert.equal(res.ended, false);
      assert.equal(backend.state.writeCheckpointCounter, before + 1);
      const whole = JSON.stringify({ data: { write_checkpoint: String(before + 1) } });
      assert.equal(res.body.toString("utf8"), whole.slice(0, Math.min(whole.length, value - 1)));
    });
  }
  // The next request is answered as usual.
  assert.match(await writeCheckpoint("till-b"), /^\d+$/);
});

test("body and content-length faults are refused when they would not do what they say", async () => {
  const refused = [
    { server: "sync", kind: "body" },
    { server: "sync", kind: "body", text: 5 },
    { server: "sync", kind: "body", text: "x", repeat: 0 },
    { server: "sync", kind: "body", text: "x", repeat: 1.5 },
    { server: "sync", kind: "body", text: "xy", repeat: 64 * 1024 * 1024 + 1 },
    { server: "sync", kind: "body", text: "x", value: 3 },
    { server: "api", kind: "body", text: "x" },
    { server: "sync", kind: "content-length" },
    { server: "sync", kind: "content-length", value: 0 },
    { server: "sync", kind: "content-length", value: "2000000" },
    { server: "control", kind: "content-length", value: 10 },
  ];
  for (const spec of refused) {
    const reply = await control.post("/faults", spec);
    assert.equal(reply.status, 400, JSON.stringify(spec));
    assert.equal(typeof reply.json.error, "string");
  }
  assert.deepEqual((await control.get("/faults")).json, { faults: [] });
});
