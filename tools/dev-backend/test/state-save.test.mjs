// The state's file: a change is saved a little later, and a large state is saved less often, so that
// writing the whole of it does not take over the back end as its orders grow.
import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { setTimeout as sleep } from "node:timers/promises";
import { State } from "../lib/state.mjs";
import { seedLarge } from "../lib/seeds/large.mjs";

const file = (dir) => join(dir, "state.json");
const tenantName = (dir) => JSON.parse(readFileSync(file(dir), "utf8")).rows.tenants?.["1"]?.name;
// Each save writes a new file in the old one's place.
const fileNumber = (dir) => statSync(file(dir)).ino;

async function savedWithin(dir, before, limitMs) {
  const deadline = performance.now() + limitMs;
  while (fileNumber(dir) === before) {
    if (performance.now() > deadline) return false;
    await sleep(10);
  }
  return true;
}

test("a change is saved 200 ms on in a small state, and ten times the last save's time on in a large one", async (t) => {
  const dir = mkdtempSync(join(tmpdir(), "dev-backend-save-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));

  const small = await State.open({ dir, version: "1.0.0" });
  let before = fileNumber(dir);
  small.putRow("tenants", 1, { name: "Duka" });
  assert.equal(fileNumber(dir), before, "not saved at once");
  assert.ok(await savedWithin(dir, before, 1000), "saved within a second");
  assert.equal(tenantName(dir), "Duka");

  // A catalogue large enough that writing it takes tens of milliseconds on any machine.
  const seed = (s) => seedLarge(s, { products: 5000, now: new Date() });
  const large = await State.open({ dir, reset: true, version: "1.0.0", seed });
  const started = performance.now();
  large.saveNow();
  const saveMs = performance.now() - started;
  assert.ok(saveMs >= 20, `the large state was saved in ${saveMs.toFixed(1)} ms, too fast to show the wait`);
  before = fileNumber(dir);
  large.putRow("tenants", 1, { name: "Duka Kubwa" });
  const early = 3 * saveMs + 200;
  assert.equal(await savedWithin(dir, before, early), false, `saved within ${early.toFixed(0)} ms of the change`);
  assert.ok(await savedWithin(dir, before, 30 * saveMs + 5000), "saved in the end");
  assert.equal(tenantName(dir), "Duka Kubwa");
});
