// An open download stream over time: changes of its buckets and its client's write checkpoints
// arrive as checkpoint diffs, a data set too large for one checkpoint comes in several, the token's
// expiry is announced, and a stream that its client closed lets go of the state.
import { test } from "node:test";
import assert from "node:assert/strict";
import { plainRequest } from "../testing/plain-http.mjs";
import { NDJSON, BSON_STREAM, openSyncStream, kindOf, countKind } from "../testing/sync-client.mjs";
import { Dataset, startTestBackend, syncToken } from "../testing/sync-fixture.mjs";

let backend;
let dataset;
const FRAMINGS = [
  ["ndjson", NDJSON],
  ["bson", BSON_STREAM],
];

// A fresh back end for one test (and its subtests): data set buckets p1 and p3, with "other"
// outside it.
async function fresh(t) {
  backend = await startTestBackend();
  const b = backend;
  t.after(() => b.close());
  dataset = new Dataset(backend.state, [
    ["p1", 1],
    ["p3", 3],
    ["other", 3],
  ]);
  dataset.generate(30, { seed: 3 });
  backend.state.dataset.buckets = ["p1", "p3"];
}

const open = (options = {}) => openSyncStream(backend.ports.sync, { token: syncToken(backend), ...options });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const linesAfter = (stream, index) => stream.lines.slice(index);

async function writeCheckpoint(clientId) {
  const res = plainRequest(backend.ports.sync, {
    path: `/write-checkpoint2.json?client_id=${clientId}`,
    headers: { Authorization: `Token ${syncToken(backend)}` },
  });
  return JSON.parse((await res.whole()).toString("utf8")).data.write_checkpoint;
}

test("rows appended to an open stream's buckets arrive as a checkpoint_diff, their data and a checkpoint_complete", async (t) => {
  await fresh(t);
  for (const [framing, accept] of FRAMINGS) {
    await t.test(framing, async () => {
      const stream = open({ accept, framing });
      t.after(() => stream.close());
      assert.ok(await stream.until("token_expires_in"));
      const mark = stream.lines.length;
      const before = JSON.stringify(stream.lines);
      // A bucket the stream does not read changes nothing on it.
      dataset.put("other", "items", "elsewhere", { n: 1 });
      await sleep(150);
      assert.equal(stream.lines.length, mark, JSON.stringify(linesAfter(stream, mark)));
      assert.equal(JSON.stringify(stream.lines), before);

      dataset.put("p3", "items", `new-${framing}`, { n: 2 });
      const [replaced] = [...dataset.rows.get("p1").keys()];
      dataset.put("p1", "items", replaced.split("/")[1], { n: 3 });
      assert.ok(await stream.until("checkpoint_complete", 2));
      const news = linesAfter(stream, mark);
      assert.deepEqual(news.map(kindOf), [
        "checkpoint_diff",
        "data",
        "partial_checkpoint_complete",
        "data",
        "checkpoint_complete",
      ]);
      const diff = news[0].checkpoint_diff;
      assert.deepEqual(diff.updated_buckets.map((b) => b.bucket).sort(), ["p1", "p3"]);
      assert.deepEqual(diff.removed_buckets, []);
      assert.equal(diff.last_op_id, String(backend.state.lastOpId));
      assert.deepEqual(
        news.filter((l) => kindOf(l) === "data").map((l) => l.data.data.length),
        [1, 1],
      );
      assert.deepEqual(stream.model.failures(), []);
      assert.deepEqual(stream.model.rows(), new Map([...dataset.rows.get("p1"), ...dataset.rows.get("p3")]));

      // A bucket rewritten behind a CLEAR comes down again from its CLEAR.
      backend.state.rewrite("p3");
      assert.ok(await stream.until("checkpoint_complete", 3));
      const rewritten = stream.lines.filter((l) => kindOf(l) === "data").at(-1).data;
      assert.equal(rewritten.bucket, "p3");
      assert.equal(rewritten.data[0].op, "CLEAR");
      assert.deepEqual(stream.model.failures(), []);
      assert.deepEqual(stream.model.rows(), new Map([...dataset.rows.get("p1"), ...dataset.rows.get("p3")]));
    });
  }
});

test("a bucket that leaves or joins the data set is named in a checkpoint_diff", async (t) => {
  await fresh(t);
  const stream = open();
  assert.ok(await stream.until("token_expires_in"));
  backend.state.dataset = { buckets: ["p3", "other"] };
  dataset.put("other", "items", "wake", { n: 1 });
  assert.ok(await stream.until("checkpoint_complete", 2));
  const diff = stream.lines.find((l) => kindOf(l) === "checkpoint_diff").checkpoint_diff;
  assert.deepEqual(diff.removed_buckets, ["p1"]);
  assert.deepEqual(
    diff.updated_buckets.map((b) => b.bucket),
    ["other"],
  );
  assert.deepEqual(stream.model.failures(), []);
  assert.deepEqual(stream.model.rows(), new Map([...dataset.rows.get("p3"), ...dataset.rows.get("other")]));
  stream.close();
});

test("a write checkpoint reaches its own client's open stream at once and a later stream in its first checkpoint", async (t) => {
  await fresh(t);
  const mine = open({ request: { client_id: "till-1" } });
  const theirs = open({ request: { client_id: "till-2" } });
  const anonymous = open();
  for (const s of [mine, theirs, anonymous]) assert.ok(await s.until("token_expires_in"));
  assert.equal(mine.lines[0].checkpoint.write_checkpoint, null);
  const marks = [mine, theirs, anonymous].map((s) => s.lines.length);

  const n = await writeCheckpoint("till-1");
  assert.ok(await mine.until("checkpoint_complete", 2));
  assert.deepEqual(linesAfter(mine, marks[0]).map(kindOf), [
    "checkpoint_diff",
    "partial_checkpoint_complete",
    "checkpoint_complete",
  ]);
  const diff = mine.lines[marks[0]].checkpoint_diff;
  assert.equal(diff.write_checkpoint, n);
  assert.deepEqual(diff.updated_buckets, []);

  const m = await writeCheckpoint("till-1");
  assert.ok(Number(m) > Number(n));
  assert.ok(await mine.until("checkpoint_complete", 3));
  assert.equal(mine.lines.filter((l) => kindOf(l) === "checkpoint_diff").at(-1).checkpoint_diff.write_checkpoint, m);

  await sleep(150);
  assert.equal(theirs.lines.length, marks[1]);
  assert.equal(anonymous.lines.length, marks[2]);

  const later = open({ request: { client_id: "till-1" } });
  assert.ok(await later.until("checkpoint"));
  assert.equal(later.lines[0].checkpoint.write_checkpoint, m);
  for (const s of [mine, theirs, anonymous, later]) s.close();
});

test("a data set of more operations than a checkpoint may carry comes in several checkpoints", async (t) => {
  // Two buckets whose operations interleave, one far longer than the other.
  const cases = [
    { perCheckpoint: 7, perLine: 3, counts: { p1: 10, p3: 60 } },
    { perCheckpoint: 10, perLine: 100, counts: { p1: 100, p3: 100 } },
    { perCheckpoint: 1, perLine: 1, counts: { p1: 3, p3: 4 } },
  ];
  for (const { perCheckpoint, perLine, counts } of cases) {
    await t.test(`${perCheckpoint} per checkpoint, ${perLine} per line`, async () => {
      const b = await startTestBackend();
      t.after(() => b.close());
      const set = new Dataset(
        b.state,
        [
          ["p1", 1],
          ["p3", 3],
        ],
        { perLine, perCheckpoint },
      );
      const left = { ...counts };
      for (let i = 0; left.p1 + left.p3 > 0; i++) {
        const name = left.p1 > 0 && (i % 2 === 0 || left.p3 === 0) ? "p1" : "p3";
        set.put(name, "items", `${name}-${left[name]--}`, { i });
      }
      const total = counts.p1 + counts.p3;
      const stream = openSyncStream(b.ports.sync, { token: syncToken(b) });
      t.after(() => stream.close());
      const expected = Math.ceil(total / perCheckpoint);
      assert.ok(
        await stream.until("checkpoint_complete", expected),
        `${countKind(stream.lines, "checkpoint_complete")} checkpoints`,
      );
      await sleep(100);
      assert.equal(countKind(stream.lines, "checkpoint_complete"), expected);
      assert.equal(kindOf(stream.lines[0]), "checkpoint");
      assert.equal(countKind(stream.lines, "checkpoint_diff"), expected - 1);
      let ops = 0;
      for (const line of stream.lines) {
        if (kindOf(line) === "data") {
          assert.ok(line.data.data.length <= perLine);
          ops += line.data.data.length;
        } else if (kindOf(line) === "checkpoint_complete") {
          assert.ok(ops <= perCheckpoint, `a checkpoint of ${ops} operations`);
          ops = 0;
        }
      }
      assert.deepEqual(stream.model.failures(), []);
      assert.equal(stream.model.checks.filter((c) => c.at === "checkpoint_complete").length, 2 * expected);
      assert.deepEqual(stream.model.rows(), set.allRows());
      // The log holds every line as sent, with the op id it takes the client to.
      const sent = stream.lines.map((line) => {
        const kind = kindOf(line);
        if (kind === "data") return [kind, line.data.data.length ? String(line.data.data.at(-1).op_id) : null];
        return [kind, line[kind]?.last_op_id ?? null];
      });
      const logged = b.log.since(0, (e) => e.type === "line").map((e) => [e.kind, e.lastOpId ?? null]);
      assert.deepEqual(logged.slice(0, sent.length), sent);
    });
  }
});

test("token_expires_in follows the first checkpoint and then comes at its pace; 0 ends the stream", async (t) => {
  await fresh(t);
  const cases = [
    { next: 42, first: 42, then: (s) => s > 55 && s <= 60 },
    { next: null, first: (s) => s > 55 && s <= 60, then: (s) => s > 55 && s <= 60 },
    { next: 0, first: 0, ends: true },
    { next: -3, first: -3, ends: true },
    { next: 42, every: 7, first: 42, then: (s) => s === 7 },
    { next: null, every: 0, first: 0, ends: true },
  ];
  for (const c of cases) {
    // Each case's stream ends with its case: one left open would take the next case's value.
    await t.test(`next ${c.next}, every ${c.every ?? null}`, async (st) => {
      backend.state.settings.tokenExpiresEvery = 0.2;
      backend.state.settings.nextTokenExpiresIn = c.next;
      backend.state.settings.tokenExpiresIn = c.every ?? null;
      const stream = open();
      // Closed by its client, a stream is not gone until the server has seen the close: until then
      // its next line could take the one-shot value set for the case after it.
      st.after(async () => {
        stream.close();
        for (const deadline = Date.now() + 5000; backend.streams.size > 0 && Date.now() < deadline;) await sleep(10);
        assert.equal(backend.streams.size, 0, "the closed stream is still open at the server");
      });
      assert.ok(await stream.until("token_expires_in"));
      const at = stream.lines.findIndex((l) => kindOf(l) === "token_expires_in");
      assert.equal(kindOf(stream.lines[at - 1]), "checkpoint_complete");
      const first = stream.lines[at].token_expires_in;
      if (typeof c.first === "function") assert.ok(c.first(first), String(first));
      else assert.equal(first, c.first);
      if (c.ends) {
        assert.ok(
          await stream.res.waitFor(() => stream.res.ended, 2000),
          "the stream was not ended with its last chunk",
        );
        assert.equal(stream.lines.length, at + 1);
      } else {
        assert.ok(await stream.until("token_expires_in", 3, 3000));
        for (const line of stream.lines.filter((l) => kindOf(l) === "token_expires_in").slice(1))
          assert.ok(c.then(line.token_expires_in));
        assert.equal(backend.state.settings.nextTokenExpiresIn, null);
      }
    });
  }
});

test("a stream its client closed stops listening to the state at once", async (t) => {
  await fresh(t);
  const baseline = { ops: backend.state.listenerCount("ops"), wc: backend.state.listenerCount("write-checkpoint") };
  for (const [framing, accept] of FRAMINGS) {
    await t.test(framing, async () => {
      const streams = [open({ accept }), open({ accept })];
      for (const s of streams) assert.ok(await s.until("token_expires_in"));
      assert.equal(backend.state.listenerCount("ops"), baseline.ops + 2);
      for (const s of streams) s.close();
      const deadline = Date.now() + 1000;
      while (Date.now() < deadline && backend.state.listenerCount("ops") > baseline.ops) await sleep(10);
      assert.equal(backend.state.listenerCount("ops"), baseline.ops);
      assert.equal(backend.state.listenerCount("write-checkpoint"), baseline.wc);
      assert.equal(backend.streams.size, 0);
    });
  }
});

test("a data set may name a bucket that holds no operation yet: it is sent as empty and fills later", async (t) => {
  await fresh(t);
  backend.state.dataset = { buckets: ["p1", "later"] };
  const stream = open();
  t.after(() => stream.close());
  assert.ok(
    await stream.until("checkpoint_complete"),
    `${stream.res.closed ? "closed" : "open"}: ${JSON.stringify(stream.lines)}`,
  );
  const later = stream.lines[0].checkpoint.buckets.find((b) => b.bucket === "later");
  assert.deepEqual({ checksum: later.checksum, count: later.count }, { checksum: 0, count: 0 });
  backend.state.appendOp(backend.state.bucket("later", 1), {
    op: "PUT",
    object_type: "items",
    object_id: "x",
    data: "{}",
  });
  assert.ok(await stream.until("checkpoint_complete", 2));
  const diff = stream.lines.find((l) => kindOf(l) === "checkpoint_diff").checkpoint_diff;
  assert.deepEqual(
    diff.updated_buckets.map((b) => [b.bucket, b.priority, b.count]),
    [["later", 1, 1]],
  );
  assert.deepEqual(stream.model.failures(), []);
  assert.equal(stream.model.rows().get("items/x/null"), "{}");
});
