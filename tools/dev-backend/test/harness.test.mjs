// The harness that other tests start the back end with (tests/e2e/lib/dev-backend.mjs): a child
// process on free ports, its control client, and its stop.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { ControlError, startDevBackend } from "../../../tests/e2e/lib/dev-backend.mjs";
import { plainRequest } from "./helpers.mjs";

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

test("a back end started for a test: its ports, its control client, and its stop", async (t) => {
  const backend = await startDevBackend({ seed: "empty", syncBase: "/sync-svc/" });
  t.after(() => backend.stop());
  const { ports, urls, control } = backend;
  assert.equal(new Set([ports.api, ports.sync, ports.control, ports.printer]).size, 4);
  assert.deepEqual(urls, {
    api: `http://127.0.0.1:${ports.api}`,
    sync: `http://127.0.0.1:${ports.sync}/sync-svc`,
    control: `http://127.0.0.1:${ports.control}`,
  });

  const id = await control.armFault({ server: "api", kind: "status", status: 503, body: "down" });
  assert.equal(typeof id, "number");
  const reply = await plainRequest(ports.api, { path: "/v1/ping?x=1" });
  assert.deepEqual([reply.status, reply.body], [503, "down"]);
  const { entries } = await control.log(0, 2000, { type: "request" });
  assert.deepEqual(
    entries.map((e) => [e.server, e.path, e.status, e.fault]),
    [["api", "/v1/ping?x=1", 503, "status"]],
  );

  assert.equal((await control.settings({ opsPerLine: 3 })).opsPerLine, 3);
  assert.equal((await control.settings()).opsPerLine, 3);
  assert.deepEqual(await control.streams(), []);
  assert.deepEqual(await control.waitStreams(0, 100), []);
  await assert.rejects(control.waitStreams(1, 100), (e) => e instanceof ControlError && e.status === 408);
  await assert.rejects(control.settings({ opsPerLine: 0 }), (e) => e instanceof ControlError && e.status === 400);
  assert.deepEqual(await control.printerJobs(), []);

  await control.stopServers(["api"]);
  await assert.rejects(plainRequest(ports.api), /ECONNREFUSED/);
  await control.startServers(["api"]);
  assert.equal((await plainRequest(ports.api)).status, 404);
  assert.equal((await control.reset()).epoch, 2);

  assert.equal(alive(backend.pid), true);
  assert.deepEqual(await backend.stop(), { code: 0, signal: null });
  assert.equal(alive(backend.pid), false);
  assert.deepEqual(await backend.stop(), { code: 0, signal: null }, "a second stop gives the same exit");
});

test("a back end with its state in a folder, and one that cannot start", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "dev-backend-harness-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const backend = await startDevBackend({ seed: "empty", state: dir });
  await backend.control.reset();
  await backend.stop();
  assert.equal(JSON.parse(readFileSync(join(dir, "state.json"), "utf8")).epoch, 2);

  await assert.rejects(
    startDevBackend({ extraArgs: ["--no-such-option"] }),
    /exited \(2\) before it gave its ports: dev-backend: unknown option --no-such-option/,
  );
});
