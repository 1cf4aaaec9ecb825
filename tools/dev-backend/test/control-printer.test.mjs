// The receipt-printer double through the control API, fed by plain TCP clients.
import { test } from "node:test";
import assert from "node:assert/strict";
import { connect } from "node:net";
import { once } from "node:events";
import { controlClient, sleep, testBackend } from "./helpers.mjs";

// Connects, writes the pieces with a pause between them, ends; resolves with how the socket ended.
function printJob(port, pieces) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    let error = null;
    socket.on("error", (e) => {
      error = e.code;
    });
    socket.on("close", () => resolve({ error }));
    socket.on("data", () => {});
    socket.on("connect", async () => {
      for (const [i, piece] of pieces.entries()) {
        if (i > 0) await sleep(50);
        socket.write(piece);
      }
      socket.end();
    });
  });
}

const decode = (job) => Buffer.from(job.base64, "base64");

test("a job keeps every byte a client wrote, in two pieces, and the jobs can be cleared", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const first = Buffer.from([0x1b, 0x40, 0x00, 0xff, 0x0a, 0x1d, 0x56, 0x00]);
  const second = Buffer.concat([Buffer.from("Total  KES 1,250.00\n", "utf8"), Buffer.from([0x1b, 0x64, 0x03, 0x80])]);
  const wait = control.get("/printer/jobs/wait?count=1&timeout=5000");
  assert.deepEqual(await printJob(backend.ports.printer, [first, second]), { error: null });
  const { status, json } = await wait;
  assert.equal(status, 200);
  assert.equal(json.jobs.length, 1);
  assert.deepEqual(decode(json.jobs[0]), Buffer.concat([first, second]));
  assert.equal(json.jobs[0].length, first.length + second.length);
  assert.ok(json.jobs[0].startedAt <= json.jobs[0].endedAt);

  assert.deepEqual((await control.delete("/printer/jobs")).json, { cleared: 1 });
  assert.deepEqual((await control.get("/printer/jobs")).json, { jobs: [] });
});

test("jobs that overlap get ids of their own", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  const a = connect(backend.ports.printer, "127.0.0.1");
  const b = connect(backend.ports.printer, "127.0.0.1");
  await Promise.all([once(a, "connect"), once(b, "connect")]);
  await sleep(50);
  a.end("A");
  b.end("B");
  const { json } = await control.get("/printer/jobs/wait?count=2&timeout=5000");
  assert.deepEqual(json.jobs.map(decode).map(String).sort(), ["A", "B"]);
  assert.equal(new Set(json.jobs.map((j) => j.id)).size, 2, JSON.stringify(json.jobs));
});

test("a refusing printer resets the connection and records nothing", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  assert.deepEqual((await control.put("/printer/mode", { mode: "refuse" })).json, { mode: "refuse" });
  const ended = await printJob(backend.ports.printer, [Buffer.alloc(64 * 1024, 0x41), Buffer.from("more")]);
  assert.equal(ended.error, "ECONNRESET");
  const { status, json } = await control.get("/printer/jobs/wait?count=1&timeout=300");
  assert.equal(status, 408);
  assert.deepEqual(json.jobs, []);
});

test("a printer that never reads holds back a large job", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  await control.put("/printer/mode", { mode: "never-read" });
  const socket = connect(backend.ports.printer, "127.0.0.1");
  socket.on("error", () => {});
  await once(socket, "connect");
  let written = false;
  socket.write(Buffer.alloc(8 * 1024 * 1024, 0x2e), () => {
    written = true;
  });
  await sleep(1000);
  assert.equal(written, false, "8 MiB went out to a printer that reads nothing");
  socket.destroy();
  // Back to recording: the next job goes through.
  await control.put("/printer/mode", { mode: "record" });
  await printJob(backend.ports.printer, [Buffer.from("ok")]);
  const { json } = await control.get("/printer/jobs/wait?count=1&timeout=5000");
  assert.deepEqual(json.jobs.map(decode).map(String), ["ok"]);
});

test("the printer mode is one of three", async (t) => {
  const backend = await testBackend(t);
  const control = controlClient(backend);
  for (const body of [{ mode: "jam" }, {}, { mode: "record", extra: 1 }]) {
    assert.equal((await control.put("/printer/mode", body)).status, 400, JSON.stringify(body));
  }
  assert.equal(backend.printer.mode, "record");
});
