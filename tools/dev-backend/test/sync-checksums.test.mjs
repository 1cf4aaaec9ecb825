// Every checkpoint's bucket checksums against the operations the stream sent: the wrapping sum of
// their checksums (from a bucket's last CLEAR on) and their count, for a full download and for one
// resumed from the position of an earlier one, after new operations, compactions and rewrites.
import { test } from "node:test";
import assert from "node:assert/strict";
import { NDJSON, BSON_STREAM, openSyncStream, kindOf } from "../testing/sync-client.mjs";
import { Dataset, startTestBackend, syncToken } from "../testing/sync-fixture.mjs";

const FRAMINGS = [
  ["ndjson", NDJSON],
  ["bson", BSON_STREAM],
];

// What happens between the first download and the second one.
const CHANGES = [
  { name: "new operations", change: (state, set) => set.generate(60, { seed: 11 }) },
  { name: "nothing", change: () => {} },
  {
    name: "a compaction of new and held operations",
    change: (state, set) => {
      set.generate(60, { seed: 12 });
      assert.ok(state.compact() > 0);
    },
    moves: true,
  },
  { name: "a compaction of held operations only", change: (state) => assert.ok(state.compact("b") > 0), moves: true },
  {
    name: "a rewrite behind a CLEAR",
    change: (state, set) => {
      state.rewrite("b");
      set.generate(20, { seed: 13 });
    },
    clear: "b",
  },
  {
    name: "a compaction, then a rewrite",
    change: (state) => {
      state.compact();
      state.rewrite("a");
    },
    clear: "a",
  },
  {
    name: "a rewrite of an emptied bucket",
    change: (state, set) => {
      for (const key of [...set.rows.get("c").keys()]) set.remove("c", ...key.split("/").slice(0, 2));
      state.rewrite("c");
    },
    clear: "c",
  },
];

for (const [framing, accept] of FRAMINGS) {
  test(`${framing}: checksums of a full download and of a resumed one`, async (t) => {
    for (const { name, change, moves, clear } of CHANGES) {
      await t.test(name, async () => {
        const backend = await startTestBackend();
        t.after(() => backend.close());
        const set = new Dataset(backend.state, [
          ["a", 1],
          ["b", 3],
          ["c", 2],
        ]);
        set.generate(150, { seed: 5, tables: ["items", "things"] });
        const read = async (model, request = {}) => {
          const stream = openSyncStream(backend.ports.sync, { token: syncToken(backend), accept, framing, request });
          if (model) stream.model = model;
          try {
            assert.ok(await stream.until("checkpoint_complete"), "no checkpoint_complete came");
            return stream;
          } finally {
            stream.close();
          }
        };

        const first = await read(null);
        assert.deepEqual(first.model.failures(), []);
        assert.deepEqual(first.model.rows(), set.allRows());
        assert.deepEqual(new Set(first.model.checks.map((c) => c.bucket)), new Set(["a", "b", "c"]));

        change(backend.state, set);

        // Resumed: the client holds what the first download left and names its positions.
        const held = first.model;
        const positions = new Map(held.positions().map((p) => [p.name, Number(p.after)]));
        held.checks = [];
        const resumed = await read(held, { buckets: held.positions() });
        for (const line of resumed.lines.filter((l) => kindOf(l) === "data")) {
          for (const op of line.data.data)
            assert.ok(Number(op.op_id) > positions.get(line.data.bucket), `op ${op.op_id} resent`);
        }
        if (clear)
          assert.equal(
            resumed.lines.find((l) => kindOf(l) === "data" && l.data.bucket === clear)?.data.data[0].op,
            "CLEAR",
          );
        const full = await read(null);
        if (moves)
          assert.ok(
            full.lines.some((l) => kindOf(l) === "data" && l.data.data.some((op) => op.op === "MOVE")),
            "no MOVE was sent",
          );

        for (const stream of [resumed, full]) {
          assert.ok(stream.model.checks.length >= 3);
          assert.deepEqual(stream.model.failures(), []);
          assert.deepEqual(stream.model.rows(), set.allRows());
        }
      });
    }
  });
}
