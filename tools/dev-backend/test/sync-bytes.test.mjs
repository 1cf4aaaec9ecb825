// Every line a stream sends is exactly the canonical encoding of the line it decodes to
// (JSON.stringify with a line feed, or BSON.serialize), whatever its rows hold: what the service
// does to send faster must not change a byte.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BSON } from "bson";
import { NDJSON, BSON_STREAM, openSyncStream } from "../testing/sync-client.mjs";
import { Dataset, startTestBackend, syncToken } from "../testing/sync-fixture.mjs";

test("every line a stream sends is the canonical encoding of the line it decodes to", async (t) => {
  const backend = await startTestBackend();
  t.after(() => backend.close());
  const set = new Dataset(
    backend.state,
    [
      ["a", 1],
      ["b", 3],
    ],
    { perLine: 7 },
  );
  set.put("a", "items", "ü", { name: '«quoted» "text"\n😀 \u0001' });
  set.put("a", "items", "small", {});
  backend.state.appendOp(set.bucket("a"), {
    op: "PUT",
    object_type: "items",
    object_id: "big",
    data: JSON.stringify({ text: "é".repeat(70_000) }),
  });
  set.generate(200, { seed: 31, tables: ["items", "things"] });
  backend.state.compact();
  backend.state.rewrite("b");
  for (const [framing, accept] of [
    ["ndjson", NDJSON],
    ["bson", BSON_STREAM],
  ]) {
    await t.test(framing, async () => {
      const stream = openSyncStream(backend.ports.sync, { token: syncToken(backend), accept, framing });
      assert.ok(await stream.until("checkpoint_complete"));
      stream.close();
      assert.ok(stream.raw.length > 20, `${stream.raw.length} lines`);
      for (const [i, bytes] of stream.raw.entries()) {
        const line = stream.lines[i];
        const canonical =
          framing === "bson" ? Buffer.from(BSON.serialize(line)) : Buffer.from(`${JSON.stringify(line)}\n`, "utf8");
        assert.deepEqual(bytes, canonical, `line ${i}`);
      }
    });
  }
});
