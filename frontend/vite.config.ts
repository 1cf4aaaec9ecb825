import { defineConfig } from "vitest/config";

// esbuild's automatic JSX runtime is all the page needs; no framework plugin.
export default defineConfig({
  esbuild: { jsx: "automatic" },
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
  },
});
