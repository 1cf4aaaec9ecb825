// Data sets, bucket maintenance and resets through the control API.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deserialize } from "bson";
import { startBackend } from "../lib/backend.mjs";
import { controlClient, plainRequest, sleep, testBackend } from "./helpers.mjs";

const opsOf = (backend, name) =>
  backend.state.buckets
    .get(name)
    .ops.map(({ op, object_type, object_id, data }) => ({ op, object_type, object_id, data }));

// A stream registered as the sync service would, that records being closed.
function openStream(backend, id) {
  const stream = { id, closed: false, close: () => ((stream.closed = true), backend.removeStream(id)) };
  backend.addStream(stream);
  return stream;
}

test("a loaded data set: its buckets with their operations, its rows as PUTs of JSON text", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const stream = openStream(backend, 1);
  const reply = await control.post("/dataset/load", {
    buckets: [
      {
        name: "lists",
        priority: 1,
        ops: [
          { op: "PUT", object_type: "items", object_id: 1, data: { n: 1 } },
          { op: "REMOVE", object_type: "items", object_id: "1" },
        ],
      },
      { name: "empty", priority: 3 },
    ],
    rows: [
      { bucket: "empty", table: "products", id: 12, data: { name: "Unga 2kg", sell_price: "210.00" } },
      { bucket: "lists", table: "items", id: "b", data: "not json" },
    ],
    perLine: 2,
  });
  assert.equal(reply.status, 200, JSON.stringify(reply.json));
  assert.equal(stream.closed, true, "a stream open on the old buckets ends");
  assert.deepEqual(backend.state.dataset, { buckets: ["lists", "empty"], perLine: 2, perCheckpoint: null });
  assert.deepEqual(opsOf(backend, "lists"), [
    { op: "PUT", object_type: "items", object_id: "1", data: '{"n":1}' },
    { op: "REMOVE", object_type: "items", object_id: "1", data: null },
    { op: "PUT", object_type: "items", object_id: "b", data: "not json" },
  ]);
  assert.deepEqual(opsOf(backend, "empty"), [
    { op: "PUT", object_type: "products", object_id: "12", data: '{"name":"Unga 2kg","sell_price":"210.00"}' },
  ]);
  assert.deepEqual(
    reply.json.buckets.map((b) => [b.name, b.priority, b.ops, b.lastOpId]),
    [
      ["lists", 1, 3, 4],
      ["empty", 3, 1, 3],
    ],
  );

  // A second data set replaces the first, buckets and all.
  await control.post("/dataset/load", { buckets: [{ name: "other", priority: 2 }] });
  assert.deepEqual([...backend.state.buckets.keys()], ["other"]);
  assert.deepEqual((await control.delete("/dataset")).json.buckets, []);
  assert.equal(backend.state.dataset, null);
});

test("a data set is refused whole when any part of it is wrong", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  backend.state.putRow("tenants", 1, { name: "Duka" });
  const refused = [
    {},
    { buckets: [] },
    { buckets: [{ name: "a", priority: 9 }] },
    {
      buckets: [
        { name: "a", priority: 1 },
        { name: "a", priority: 1 },
      ],
    },
    { buckets: [{ name: "tenant.1.e1", priority: 1 }] }, // a seeded bucket
    { buckets: [{ name: "a", priority: 1, ops: [{ op: "UPSERT" }] }] },
    { buckets: [{ name: "a", priority: 1 }], rows: [{ bucket: "b", table: "t", id: 1, data: {} }] },
    { buckets: [{ name: "a", priority: 1 }], rows: [{ bucket: "a", table: "t", id: 1 }] },
    { buckets: [{ name: "a", priority: 1 }], perLine: 0 },
  ];
  for (const body of refused)
    assert.equal((await control.post("/dataset/load", body)).status, 400, JSON.stringify(body));
  assert.equal(backend.state.dataset, null);
  assert.deepEqual([...backend.state.buckets.keys()], ["tenant.1.e1"]);
});

test("a generated data set is the same for the same sizes: rows of the given size spread over buckets and tables", async (t) => {
  const spec = { ops: 23, rowSize: 200, buckets: 3, tables: 2, perLine: 5, perCheckpoint: 10 };
  const runs = [];
  for (let i = 0; i < 2; i++) {
    const backend = await testBackend(t);
    const { status, json } = await controlClient(backend).post("/dataset/generate", spec);
    assert.equal(status, 200, JSON.stringify(json));
    runs.push({ backend, json });
  }
  const [{ backend, json }] = runs;
  assert.deepEqual(backend.state.dataset, {
    buckets: ["bucket0", "bucket1", "bucket2"],
    perLine: 5,
    perCheckpoint: 10,
  });
  assert.deepEqual(
    json.buckets.map((b) => b.ops),
    [8, 8, 7],
  );
  const all = ["bucket0", "bucket1", "bucket2"].flatMap((name) => opsOf(backend, name));
  assert.deepEqual(
    all.map((o) => o.object_id).sort((a, b) => a - b),
    Array.from({ length: 23 }, (_, n) => String(n)),
  );
  for (const op of all) {
    assert.equal(op.op, "PUT");
    assert.equal(Buffer.byteLength(op.data), 200);
    assert.equal(JSON.parse(op.data).n, Number(op.object_id));
  }
  assert.deepEqual(new Set(all.map((o) => o.object_type)), new Set(["t0", "t1"]));
  assert.equal(new Set(all.map((o) => o.data)).size, 23, "no two rows alike");
  assert.deepEqual(runs[1].json.buckets, json.buckets, "same operations, same checksums");
  assert.deepEqual(opsOf(runs[1].backend, "bucket1"), opsOf(backend, "bucket1"));

  const control = controlClient(backend);
  for (const bad of [
    {},
    { ops: -1 },
    { ops: 1, buckets: 0 },
    { ops: 1, rowSize: "big" },
    { ops: 1, perCheckpoint: 0 },
    { ops: 1, shards: 2 },
  ]) {
    assert.equal((await control.post("/dataset/generate", bad)).status, 400, JSON.stringify(bad));
  }
});

test("rows put and removed go to the data set's buckets and tell the open streams", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  assert.equal((await control.post("/dataset/rows", { put: [] })).status, 409, "no data set yet");
  await control.post("/dataset/generate", { ops: 2, buckets: 2 });
  const told = [];
  backend.state.on("ops", (names) => told.push([...names].sort()));
  const { status, json } = await control.post("/dataset/rows", {
    put: [{ bucket: "bucket1", table: "t0", id: 1, data: { n: 1, changed: true } }],
    remove: [{ bucket: "bucket0", table: "t0", id: "0" }],
  });
  assert.equal(status, 200);
  assert.deepEqual(json, { opIds: [3, 4], lastOpId: 4 });
  await sleep(0);
  assert.deepEqual(told, [["bucket0", "bucket1"]]);
  assert.deepEqual(opsOf(backend, "bucket0").at(-1), { op: "REMOVE", object_type: "t0", object_id: "0", data: null });
  assert.deepEqual(opsOf(backend, "bucket1").at(-1), {
    op: "PUT",
    object_type: "t0",
    object_id: "1",
    data: '{"n":1,"changed":true}',
  });
  for (const bad of [
    { put: [{ bucket: "bucket9", table: "t0", id: 1, data: {} }] },
    { remove: [{ bucket: "bucket0", table: "t0" }] },
    { patch: [] },
  ]) {
    assert.equal((await control.post("/dataset/rows", bad)).status, 400, JSON.stringify(bad));
  }
});

test("compaction turns superseded operations into MOVEs, a rewrite puts a CLEAR before the rows", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const put = (id, n) => ({ op: "PUT", object_type: "t", object_id: id, data: { n } });
  await control.post("/dataset/load", {
    buckets: [
      {
        name: "b",
        priority: 3,
        ops: [put("1", 1), put("2", 1), put("1", 2), { op: "REMOVE", object_type: "t", object_id: "2" }],
      },
    ],
  });
  const checksum = backend.state.buckets.get("b").checksum;
  assert.deepEqual((await control.post("/compact", { bucket: "b" })).json, { moved: 2 });
  assert.deepEqual(
    opsOf(backend, "b").map((o) => o.op),
    ["MOVE", "MOVE", "PUT", "REMOVE"],
  );
  assert.equal(backend.state.buckets.get("b").checksum, checksum);
  assert.deepEqual((await control.post("/rewrite", { bucket: "b" })).json, { ops: 2 });
  assert.deepEqual(opsOf(backend, "b"), [
    { op: "CLEAR", object_type: null, object_id: null, data: null },
    { ...put("1"), data: '{"n":2}' },
  ]);
  for (const [path, body] of [
    ["/compact", { bucket: "nope" }],
    ["/rewrite", {}],
    ["/rewrite", { bucket: "nope" }],
  ]) {
    assert.ok([400, 404].includes((await control.post(path, body)).status), `${path} ${JSON.stringify(body)}`);
  }
});

test("a reset in memory starts a new epoch and its operation ids go on", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  backend.state.putRow("tenants", 1, { name: "Duka" });
  await control.patch("/settings", { opsPerLine: 7 });
  const stream = openStream(backend, 1);
  const { status, json } = await control.post("/reset", {});
  assert.equal(status, 200, JSON.stringify(json));
  assert.equal(stream.closed, true);
  assert.deepEqual(json, { epoch: 2, lastOpId: 1 });
  assert.equal(backend.state.epoch, 2);
  assert.equal(backend.state.getRow("tenants", 1), null);
  assert.equal(backend.state.settings.opsPerLine, 100);
  backend.state.putRow("tenants", 1, { name: "Duka" });
  assert.deepEqual(
    (await control.get("/state/summary")).json.buckets.map((b) => [b.name, b.lastOpId]),
    [["tenant.1.e2", 2]],
  );
  assert.equal((await control.post("/reset", { seed: "no-such-seed" })).status, 400);
  assert.equal(backend.state.epoch, 2);
});

test("a reset of a state on disk is what the next start finds, whatever the old state had pending", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "dev-backend-reset-"));
  const open = [];
  t.after(async () => {
    for (const backend of open) await backend.close();
    rmSync(dir, { recursive: true, force: true });
  });
  const options = { ports: { api: 0, sync: 0, control: 0, printer: 0 }, state: dir, seed: "empty", printer: false };
  const backend = await startBackend(options);
  open.push(backend);
  const control = controlClient(backend);
  backend.state.putRow("tenants", 1, { name: "Duka" }); // saved a little later
  assert.equal((await control.post("/reset", {})).json.epoch, 2);
  await sleep(400);
  assert.equal(JSON.parse(readFileSync(join(dir, "state.json"), "utf8")).epoch, 2);
  await backend.close();
  const again = await startBackend(options);
  open.push(again);
  assert.deepEqual([again.state.epoch, again.state.lastOpId], [2, 1]);
});

test(
  "the bytes of a data set's first checkpoint, as a fresh stream would send them",
  {
    skip:
      !existsSync(new URL("../lib/sync/encode.mjs", import.meta.url)) &&
      "lib/sync/encode.mjs (the sync stream's encoder) is not in this tree",
  },
  async (t) => {
    const { encodeInitialStream } = await import("../lib/sync/encode.mjs");
    const backend = await testBackend(t);
    const control = controlClient(backend);
    await control.post("/dataset/generate", { ops: 5, buckets: 2, rowSize: 60 });
    for (const [framing, query, after] of [
      ["bson", "", {}],
      ["ndjson", "", {}],
      ["ndjson", "&after=bucket0:3,bucket1:0", { bucket0: "3", bucket1: "0" }],
    ]) {
      const reply = await plainRequest(backend.ports.control, { path: `/dataset/bytes?framing=${framing}${query}` });
      assert.equal(reply.status, 200, reply.body);
      const raw = reply.bytes;
      const expected = Buffer.from(
        await encodeInitialStream(backend.state, { framing, tenant: null, store: null, clientId: null, after }),
      );
      assert.deepEqual(raw, expected, `${framing}${query}`);
      // The last line or document is the checkpoint's end.
      let last;
      if (framing === "ndjson") last = JSON.parse(raw.toString("utf8").trimEnd().split("\n").at(-1));
      else {
        let at = 0;
        while (at < raw.length) {
          const length = raw.readInt32LE(at);
          last = deserialize(raw.subarray(at, at + length));
          at += length;
        }
      }
      assert.ok("checkpoint_complete" in last, JSON.stringify(last));
    }
    for (const query of ["", "?framing=xml", "?framing=bson&after=bucket0", "?framing=bson&after=:1"]) {
      assert.equal((await control.get(`/dataset/bytes${query}`)).status, 400, query);
    }
  },
);
