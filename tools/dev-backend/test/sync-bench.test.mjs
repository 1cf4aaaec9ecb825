// The download benchmark's short form, so that it keeps working: a fresh back end per framing,
// every operation of its data set decoded by the plain socket reader. Its figures are printed, not
// judged: they depend on the machine (the full run is by hand).
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { fileURLToPath } from "node:url";

test("the stream benchmark's short run reads every operation in both framings", async () => {
  const script = fileURLToPath(new URL("../bench/stream-bench.mjs", import.meta.url));
  const { stdout } = await promisify(execFile)(process.execPath, [script, "--check"], { timeout: 30_000 });
  const lines = stdout.trim().split("\n");
  for (const framing of ["ndjson", "bson"])
    assert.match(stdout, new RegExp(`^${framing} round 1: 5000 ops, 56 lines`, "m"));
  const figures = JSON.parse(lines.at(-1));
  for (const key of ["ndjson", "bson", "ndjsonPerCpuSecond", "bsonPerCpuSecond"]) assert.ok(figures[key] > 0, key);
});
