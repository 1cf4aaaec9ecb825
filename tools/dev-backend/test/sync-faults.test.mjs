// The stream faults as a client sees them on the wire: silence after the head, the head well before
// the first line, a line cut part way and the connection dropped, a clean end after n lines, lines
// written in small pieces, a text line that never ends, a BSON length header past any sane size, and
// other Content-Types.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { encodeInitialStream } from "../lib/sync/encode.mjs";
import { NDJSON, BSON_STREAM, openSyncStream, kindOf } from "../testing/sync-client.mjs";
import { Dataset, startTestBackend, syncToken } from "../testing/sync-fixture.mjs";

const FRAMINGS = [
  ["ndjson", NDJSON],
  ["bson", BSON_STREAM],
];
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let backend;
let token;
// The unfaulted bytes of the first checkpoint, up to and with its checkpoint_complete, per framing.
const clean = {};

before(async () => {
  backend = await startTestBackend();
  const set = new Dataset(
    backend.state,
    [
      ["a", 1],
      ["b", 3],
    ],
    { perLine: 4 },
  );
  set.generate(40, { seed: 9 });
  token = syncToken(backend);
  for (const [framing, accept] of FRAMINGS) {
    const stream = openSyncStream(backend.ports.sync, { token, accept });
    assert.ok(await stream.until("checkpoint_complete"));
    stream.close();
    const end = stream.lines.findIndex((l) => kindOf(l) === "checkpoint_complete");
    const raw = stream.raw.slice(0, end + 1);
    clean[framing] = { lines: stream.lines.slice(0, end + 1), raw, bytes: Buffer.concat(raw) };
    assert.ok(clean[framing].lines.length > 10);
    assert.deepEqual(clean[framing].bytes, encodeInitialStream(backend.state, { framing }));
  }
});

after(() => backend.close());

function faulted(fault, accept, framing = "auto") {
  backend.faults.arm({ server: "sync", ...fault });
  return openSyncStream(backend.ports.sync, { token, accept, framing });
}

for (const [framing, accept] of FRAMINGS) {
  test(`${framing}: silence sends the head and then no byte`, async (t) => {
    const stream = faulted({ kind: "silence" }, accept);
    t.after(() => stream.close());
    assert.equal((await stream.res.head())?.status, 200);
    assert.equal(stream.res.headers["content-type"], accept);
    await sleep(500);
    assert.equal(stream.res.bodyLength, 0);
    assert.equal(stream.res.closed, false);
  });

  test(`${framing}: late sends the head, and the unfaulted stream only ms after the request`, async (t) => {
    const ms = 700;
    const sent = Date.now();
    const stream = faulted({ kind: "late", ms }, accept);
    t.after(() => stream.close());
    assert.equal((await stream.res.head())?.status, 200);
    assert.equal(stream.res.bodyLength, 0, "nothing with the head");
    assert.ok(await stream.until("checkpoint_complete", 1, 5000));
    assert.ok(Date.now() - sent >= ms, `the first checkpoint after ${Date.now() - sent} ms`);
    assert.deepEqual(stream.res.body.subarray(0, clean[framing].bytes.length), clean[framing].bytes);
  });

  test(`${framing}: cut sends n lines and part of the next, then drops the connection`, async (t) => {
    for (const lines of [0, 1, 5]) {
      await t.test(`after ${lines} lines`, async () => {
        const stream = faulted({ kind: "cut", lines }, accept);
        assert.ok(await stream.res.waitFor(() => stream.res.closed, 3000), "the connection stayed open");
        assert.equal(stream.res.ended, false, "the body was ended as if complete");
        assert.deepEqual(stream.lines, clean[framing].lines.slice(0, lines));
        const body = stream.res.body;
        const next = clean[framing].raw[lines];
        assert.ok(
          body.length > prefixLength(framing, lines) && body.length < prefixLength(framing, lines) + next.length,
          `body of ${body.length} bytes`,
        );
        assert.deepEqual(body, clean[framing].bytes.subarray(0, body.length));
        if (framing === "bson") assert.equal(stream.reader.declaredLength, next.length);
        else assert.equal(body.at(-1) === 10, false);
      });
    }
  });

  test(`${framing}: end closes the body cleanly after n lines`, async (t) => {
    for (const lines of [0, 1, 5]) {
      await t.test(`after ${lines} lines`, async () => {
        const stream = faulted({ kind: "end", lines }, accept);
        assert.ok(await stream.res.waitFor(() => stream.res.ended, 3000), "the body did not end");
        stream.close();
        assert.deepEqual(stream.lines, clean[framing].lines.slice(0, lines));
        assert.deepEqual(stream.res.body, clean[framing].bytes.subarray(0, prefixLength(framing, lines)));
      });
    }
  });

  test(`${framing}: pieces of n bytes arrive small and add up to the unfaulted stream`, async (t) => {
    for (const size of [1, 7, 100]) {
      await t.test(`${size} bytes`, async () => {
        const stream = faulted({ kind: "pieces", size }, accept);
        assert.ok(await stream.until("checkpoint_complete", 1, 20000));
        stream.close();
        const n = clean[framing].bytes.length;
        assert.deepEqual(stream.res.body.subarray(0, n), clean[framing].bytes);
        const chunks = stream.res.chunkSizes;
        assert.ok(chunks.length >= Math.ceil(n / size), `${chunks.length} chunks for ${n} bytes`);
        assert.ok(
          chunks.every((c) => c <= size),
          `a chunk of ${Math.max(...chunks)} bytes`,
        );
        // The socket's reads too: each piece is written on its own turn of the loop.
        const reads = stream.res.socketReads.slice(1);
        assert.ok(reads.length >= chunks.length / 4, `${reads.length} reads for ${chunks.length} chunks`);
      });
    }
  });
}

test("endless-line sends a text line that never ends, without piling up listeners as it waits", async (t) => {
  const warnings = [];
  const onWarning = (w) => warnings.push(w);
  process.on("warning", onWarning);
  t.after(() => process.off("warning", onWarning));
  const stream = faulted({ kind: "endless-line" }, NDJSON, "ndjson");
  t.after(() => stream.close());
  const socket = stream.res.socket;
  // A slow reader, so that the writer waits for the socket to drain again and again.
  const pace = setInterval(() => {
    socket.pause();
    setTimeout(() => socket.resume(), 2);
  }, 4);
  t.after(() => clearInterval(pace));
  assert.ok(
    await stream.res.waitFor(() => stream.res.bodyLength > 8 * 1024 * 1024, 20000),
    `${stream.res.bodyLength} bytes`,
  );
  clearInterval(pace);
  assert.equal(stream.lines.length, 0);
  assert.equal(stream.reader.rest.subarray(0, 9).toString(), '{"data":"');
  assert.equal(stream.reader.rest.indexOf(10), -1);
  stream.close();
  const deadline = Date.now() + 2000;
  while (backend.streams.size > 0 && Date.now() < deadline) await sleep(10);
  assert.equal(backend.streams.size, 0);
  await sleep(50);
  assert.deepEqual(
    warnings.map((w) => w.name),
    [],
  );
});

test("huge-length sends a BSON length header above 64 MiB and nothing after it", async (t) => {
  const stream = faulted({ kind: "huge-length" }, BSON_STREAM, "bson");
  t.after(() => stream.close());
  assert.ok(await stream.res.waitFor(() => stream.res.bodyLength >= 4, 2000));
  await sleep(500);
  assert.equal(stream.res.bodyLength, 4);
  assert.ok(stream.res.body.readInt32LE(0) > 64 * 1024 * 1024);
  assert.equal(stream.reader.declaredLength, stream.res.body.readInt32LE(0));
  assert.equal(stream.lines.length, 0);
});

test("content-type answers the given type, or none, over the framing the client reads", async (t) => {
  const cases = [
    { value: `${NDJSON}; charset=utf-8`, accept: NDJSON, framing: "ndjson" },
    { value: `${BSON_STREAM}; v=1`, accept: BSON_STREAM, framing: "bson" },
    { value: "application/json", accept: NDJSON, framing: "ndjson" },
    { value: "application/json", accept: NDJSON, fault: "bson", framing: "bson" },
    { value: null, accept: BSON_STREAM, framing: "bson" },
    { value: undefined, accept: NDJSON, framing: "ndjson" },
  ];
  for (const c of cases) {
    await t.test(`${c.value} over ${c.framing}`, async () => {
      const fault = { kind: "content-type", value: c.value };
      if (c.fault) fault.framing = c.fault;
      const stream = faulted(fault, c.accept, c.framing);
      assert.ok(await stream.until("checkpoint_complete"));
      stream.close();
      assert.equal(stream.res.headers["content-type"], c.value ?? undefined);
      assert.deepEqual(stream.lines.slice(0, clean[c.framing].lines.length), clean[c.framing].lines);
    });
  }
});

test("a fault armed once changes one stream only", async () => {
  const faultedStream = faulted({ kind: "end", lines: 1 }, NDJSON);
  assert.ok(await faultedStream.res.waitFor(() => faultedStream.res.ended, 3000));
  faultedStream.close();
  const next = openSyncStream(backend.ports.sync, { token, accept: NDJSON });
  assert.ok(await next.until("checkpoint_complete"));
  next.close();
  assert.deepEqual(next.lines.slice(0, clean.ndjson.lines.length), clean.ndjson.lines);
});

// The length of the first n clean lines.
const prefixLength = (framing, n) => Buffer.concat(clean[framing].raw.slice(0, n)).length;
