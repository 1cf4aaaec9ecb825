// @vitest-environment happy-dom
import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge, type Override } from "../testing/fakeBridge";

let bridge: FakeBridge | undefined;
afterEach(() => {
  cleanup();
  bridge?.uninstall();
});

// The root screen shows whether the page's database opened, once the opening has ended either way.
it.each([
  ["ready", () => undefined],
  [
    "failed",
    ((variant) => {
      if (variant === "OpenDatabase") throw "SQLite: Could not open database failed with SQLITE_CANTOPEN";
    }) as Override,
  ],
])("the start screen ends %s", async (state, override) => {
  vi.resetModules();
  const { App } = await import("./App");
  bridge = installFakeBridge(override);
  const { container } = render(<App />);
  expect(container.querySelector("main")!.dataset.database).toBe("opening");
  await waitFor(() => expect(container.querySelector("main")!.dataset.database).toBe(state));
  expect(bridge.commands().filter((c) => c === "ensure_app_data_dir")).toHaveLength(1);
});
