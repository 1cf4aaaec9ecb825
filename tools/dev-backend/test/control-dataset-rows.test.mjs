// The rows of a data set's tables through GET /state/rows: what a client that has every operation of
// the data set's buckets holds, so that a test can compare a synced database with the back end.
import { test } from "node:test";
import assert from "node:assert/strict";
import { generatedRow } from "../lib/control/dataset.mjs";
import { controlClient, testBackend } from "./helpers.mjs";

test("a loaded data set's rows: puts, removes, clears and moves as a client applies them", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  assert.equal((await control.get("/state/rows?table=items")).status, 404, "no data set, no such table");
  const loaded = await control.post("/dataset/load", {
    buckets: [
      {
        name: "a",
        priority: 3,
        ops: [
          { op: "PUT", object_type: "items", object_id: 1, data: { n: 1 } },
          { op: "PUT", object_type: "items", object_id: 2, data: { n: 2 } },
          { op: "REMOVE", object_type: "items", object_id: 1 },
          { op: "PUT", object_type: "other", object_id: 9, data: { n: 9 } },
        ],
      },
      {
        name: "b",
        priority: 3,
        ops: [
          { op: "PUT", object_type: "items", object_id: 3, data: { n: 3 } },
          { op: "CLEAR" },
          { op: "MOVE" },
          { op: "PUT", object_type: "items", object_id: 2, data: { n: 22 } },
        ],
      },
      {
        name: "gone",
        priority: 3,
        ops: [
          { op: "PUT", object_type: "removed", object_id: 5, data: { n: 5 } },
          { op: "REMOVE", object_type: "removed", object_id: 5 },
        ],
      },
    ],
    rows: [{ bucket: "a", table: "items", id: "t", data: "not json" }],
  });
  assert.equal(loaded.status, 200, JSON.stringify(loaded.json));
  const cases = [
    // row 2 is in both buckets: the later PUT (bucket b's) gives its data; row 3 went with b's CLEAR
    [
      "items",
      200,
      [
        { n: 22, id: "2" },
        { data: "not json", id: "t" },
      ],
    ],
    ["other", 200, [{ n: 9, id: "9" }]],
    ["removed", 200, []],
    ["nope", 404, undefined],
  ];
  for (const [table, status, rows] of cases) {
    const reply = await control.get(`/state/rows?table=${table}`);
    assert.equal(reply.status, status, table);
    if (rows)
      assert.deepEqual(
        [...reply.json.rows].sort((x, y) => x.id.localeCompare(y.id)),
        rows,
        table,
      );
  }
  // Seeded tables keep their own rows, and a data set that goes takes its tables with it.
  assert.equal((await control.delete("/dataset")).status, 200);
  assert.equal((await control.get("/state/rows?table=items")).status, 404);
});

test("a generated data set's rows: every row of each table with its number and text", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  assert.equal((await control.post("/dataset/generate", { ops: 12, buckets: 2, tables: 2, rowSize: 40 })).status, 200);
  for (const [table, ids] of [
    ["t0", [0, 1, 4, 5, 8, 9]],
    ["t1", [2, 3, 6, 7, 10, 11]],
  ]) {
    const { status, json } = await control.get(`/state/rows?table=${table}`);
    assert.equal(status, 200);
    const expected = ids.map((n) => ({ ...JSON.parse(generatedRow(n, 40)), id: String(n) }));
    assert.deepEqual(
      [...json.rows].sort((x, y) => Number(x.id) - Number(y.id)),
      expected,
      table,
    );
  }
});
