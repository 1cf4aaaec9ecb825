// Bundles the page's reply fuzzer (replies.fuzz.ts, with the page's own modules) with the esbuild the
// page's toolchain already has, and runs it in this Node process's stead with the same arguments.
// (esbuild does not check types: `npx tsc -p fuzz` does.)
import { build } from "esbuild";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "quorvel-page-fuzz-"));
try {
  await build({
    entryPoints: [join(here, "replies.fuzz.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outfile: join(out, "replies.fuzz.mjs"),
    define: { __QUORVEL_DEMO_ACCOUNT__: "null" },
    logLevel: "warning",
  });
  const run = spawnSync(process.execPath, [join(out, "replies.fuzz.mjs"), ...process.argv.slice(2)], {
    stdio: "inherit",
  });
  process.exitCode = run.status ?? 1;
} finally {
  rmSync(out, { recursive: true, force: true });
}
