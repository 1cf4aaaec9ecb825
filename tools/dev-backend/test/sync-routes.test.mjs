// The sync service's two routes seen from a plain client: who is refused, which framing a client
// gets for its Accept header and that both framings carry the same lines, the base path, and
// write checkpoints that only ever grow, across restarts and resets of the state too.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { plainRequest } from "../testing/plain-http.mjs";
import { BSON_STREAM, NDJSON, openSyncStream, kindOf } from "../testing/sync-client.mjs";
import { Dataset, startTestBackend, syncToken } from "../testing/sync-fixture.mjs";

let backend;
let dataset;

before(async () => {
  backend = await startTestBackend();
  dataset = new Dataset(backend.state, [
    ["first", 1],
    ["second", 3],
  ]);
  // Every kind of operation and awkward text: quotes, line breaks, non-ASCII, a subkey, a MOVE.
  dataset.put("first", "items", "1", { name: "plain" });
  dataset.put("first", "items", "2", { name: '«quoted» "text"\nwith a break \\ and \u0001' });
  dataset.put("second", "items", "3", { name: "x" }, "sub");
  dataset.remove("second", "items", "3", "sub");
  dataset.put("second", "things", "4", { n: 2 ** 53 - 1, f: 0.1, none: null });
  backend.state.appendOp(dataset.bucket("second"), { op: "MOVE" });
  dataset.generate(40, { tables: ["items", "things"] });
});

after(() => backend.close());

const get = (path, headers = {}) => plainRequest(backend.ports.sync, { path, headers });
const post = (path, headers = {}, body = "{}") =>
  plainRequest(backend.ports.sync, { method: "POST", path, headers, body });

test("a request without a valid sync token under the scheme Token is refused with 401 on both routes", async (t) => {
  const state = backend.state;
  const valid = syncToken(backend);
  const [body, signature] = valid.split(".");
  const cases = [
    ["no Authorization", undefined],
    ["an empty token", "Token "],
    ["a token that is not one", "Token abc.def"],
    ["a changed signature", `Token ${body}.${signature.slice(0, -2)}AA`],
    ["the scheme Bearer", `Bearer ${valid}`],
    ["the scheme JWT", `JWT ${valid}`],
    ["no scheme", valid],
    ["an api token", `Token ${state.tokens.issue({ kind: "api", sub: 1, tenant: 1 }, 60)}`],
    ["an expired sync token", `Token ${syncToken(backend, {}, -5)}`],
  ];
  for (const [name, authorization] of cases) {
    await t.test(name, async () => {
      const before = state.writeCheckpointCounter;
      for (const res of [
        post("/sync/stream", { Authorization: authorization }),
        get("/write-checkpoint2.json?client_id=c", { Authorization: authorization }),
      ]) {
        const text = (await res.whole()).toString("utf8");
        assert.equal(res.status, 401, text);
        assert.match(JSON.parse(text).error, /token/i);
      }
      assert.equal(state.writeCheckpointCounter, before, "a refused request made a write checkpoint");
    });
  }
});

// Reads a stream up to its first checkpoint_complete; answers its head and lines.
async function firstCheckpoint(options) {
  const stream = openSyncStream(backend.ports.sync, { token: syncToken(backend), ...options });
  try {
    assert.ok(await stream.until("checkpoint_complete"), "no checkpoint_complete came");
    return {
      headers: stream.res.headers,
      lines: stream.lines.slice(0, stream.lines.findIndex((l) => kindOf(l) === "checkpoint_complete") + 1),
    };
  } finally {
    stream.close();
  }
}

test("the stream is BSON when the client's Accept prefers it, lines of JSON text otherwise", async (t) => {
  const cases = [
    [undefined, "ndjson"],
    [NDJSON, "ndjson"],
    [BSON_STREAM, "bson"],
    [`${BSON_STREAM};q=0.9, ${NDJSON};q=0.8`, "bson"],
    [`${NDJSON};q=0.5,${BSON_STREAM}`, "bson"],
    [`${BSON_STREAM};q=0.5, ${NDJSON}`, "ndjson"],
    [`${BSON_STREAM} ; q=0.7, ${NDJSON} ; q=0.2`, "bson"],
    ["*/*", "ndjson"],
    ["application/json", "ndjson"],
    [BSON_STREAM.toUpperCase(), "bson"],
    [`${BSON_STREAM};q=0`, "ndjson"],
    [`${BSON_STREAM};q=0, ${NDJSON};q=0.1`, "ndjson"],
  ];
  for (const [accept, framing] of cases) {
    await t.test(`Accept: ${accept}`, async () => {
      // Decoded in the framing expected, so a body in the other one fails to decode.
      const { headers, lines } = await firstCheckpoint({ accept, framing });
      assert.equal(headers["content-type"], framing === "bson" ? BSON_STREAM : NDJSON);
      assert.equal(kindOf(lines[0]), "checkpoint");
    });
  }
});

test("both framings carry the same line objects", async () => {
  const text = await firstCheckpoint({ accept: NDJSON, framing: "ndjson" });
  const binary = await firstCheckpoint({ accept: BSON_STREAM, framing: "bson" });
  assert.ok(text.lines.length > 4);
  assert.deepEqual(binary.lines, text.lines);
  const ops = text.lines.filter((l) => kindOf(l) === "data").flatMap((l) => l.data.data);
  assert.deepEqual(new Set(ops.map((op) => op.op)), new Set(["PUT", "REMOVE", "MOVE"]));
  assert.ok(
    ops.some((op) => op.checksum > 2 ** 31),
    "no checksum above 2^31 was tried",
  );
});

test("the base path moves both routes", async (t) => {
  const based = await startTestBackend({ syncBase: "/base/" });
  t.after(() => based.close());
  const token = `Token ${syncToken(based)}`;
  const cases = [
    ["POST", "/base/sync/stream", 200],
    ["GET", "/base/write-checkpoint2.json?client_id=c", 200],
    ["POST", "/sync/stream", 404],
    ["GET", "/write-checkpoint2.json?client_id=c", 404],
    ["POST", "/base/sync/streams", 404],
    ["POST", "/other/sync/stream", 404],
  ];
  for (const [method, path, status] of cases) {
    await t.test(`${method} ${path}`, async () => {
      const res = plainRequest(based.ports.sync, {
        method,
        path,
        headers: { Authorization: token },
        body: method === "POST" ? "{}" : null,
      });
      assert.ok(await res.head(), "no head came");
      res.close();
      assert.equal(res.status, status);
    });
  }
});

test("write checkpoints grow with every request, for every client, across restarts and resets", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "devbe-sync-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  let last = 0;
  const phases = [{}, {}, { reset: true }, {}];
  for (const [index, options] of phases.entries()) {
    const b = await startTestBackend({ state: dir, ...options });
    try {
      const token = `Token ${syncToken(b)}`;
      for (const client of ["a", "b", "a", "c", "a"]) {
        const res = plainRequest(b.ports.sync, {
          path: `/write-checkpoint2.json?client_id=${client}`,
          headers: { Authorization: token },
        });
        const answer = JSON.parse((await res.whole()).toString("utf8"));
        assert.equal(res.status, 200);
        assert.equal(typeof answer.data.write_checkpoint, "string");
        const n = Number(answer.data.write_checkpoint);
        assert.ok(n > last, `phase ${index}: ${n} after ${last}`);
        last = n;
      }
    } finally {
      await b.close();
    }
  }
  const res = get("/write-checkpoint2.json", { Authorization: `Token ${syncToken(backend)}` });
  await res.whole();
  assert.equal(res.status, 400);
});

test("a stream request must be a JSON object, and each route takes its one method", async (t) => {
  const token = `Token ${syncToken(backend)}`;
  const cases = [
    ["POST", "/sync/stream", "not json", 400],
    ["POST", "/sync/stream", "[]", 400],
    ["POST", "/sync/stream", "null", 400],
    ["POST", "/sync/stream", '"text"', 400],
    ["GET", "/sync/stream", null, 405],
    ["POST", "/write-checkpoint2.json?client_id=c", "{}", 405],
  ];
  for (const [method, path, body, status] of cases) {
    await t.test(`${method} ${path} ${body}`, async () => {
      const res = plainRequest(backend.ports.sync, { method, path, headers: { Authorization: token }, body });
      const text = (await res.whole()).toString("utf8");
      assert.equal(res.status, status, text);
      assert.equal(typeof JSON.parse(text).error, "string");
    });
  }
});
