import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The endpoints the page is built with. CMake's QUORVEL_BACKEND arrives as the environment variable of
// the same name: "local" builds the page for the development back end on this machine, reading
// endpoints.local.json where src/lib/config.ts (its one importer) imports ./endpoints.json.
const backend = process.env.QUORVEL_BACKEND || "release";
if (backend !== "release" && backend !== "local") {
  throw new Error(`QUORVEL_BACKEND must be release or local, not "${backend}"`);
}
// The demonstration account the password form may start with: a development build's alone.
const demoEmail = process.env.QUORVEL_DEMO_EMAIL ?? "";
const demoPassword = process.env.QUORVEL_DEMO_PASSWORD ?? "";
if (backend === "release" && (demoEmail !== "" || demoPassword !== "")) {
  throw new Error(
    "a release build carries no demonstration account: leave QUORVEL_DEMO_EMAIL and QUORVEL_DEMO_PASSWORD unset",
  );
}
const demoAccount = demoEmail === "" && demoPassword === "" ? null : { email: demoEmail, password: demoPassword };
// A test build's page (CMake's QUORVEL_TEST_PROBES) hands its native client to the benchmarks; any
// other build leaves the code out.
const testProbes = process.env.QUORVEL_TEST_PROBES === "1";
const localEndpoints = fileURLToPath(new URL("./src/lib/endpoints.local.json", import.meta.url));

// esbuild's automatic JSX runtime is all the page needs; no framework plugin.
export default defineConfig({
  esbuild: { jsx: "automatic" },
  define: {
    __QUORVEL_DEMO_ACCOUNT__: JSON.stringify(demoAccount),
    __QUORVEL_TEST_PROBES__: JSON.stringify(testProbes),
  },
  resolve: {
    alias: backend === "local" ? [{ find: "./endpoints.json", replacement: localEndpoints }] : [],
  },
  // The development server the context names: plain http on the loopback host, port 1420.
  server: { host: "localhost", port: 1420, strictPort: true },
  build: {
    // Every file of the output is embedded in the program; keep the images as files of their own.
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    include: ["src/**/*.test.{ts,tsx}"],
    environment: "node",
    // The suite runs beside the native build and tests, and the cases that import the page's
    // modules afresh (vi.resetModules) take seconds on a loaded machine, past the default five; a
    // case that timed out would run on into the next one.
    testTimeout: 30_000,
  },
});
