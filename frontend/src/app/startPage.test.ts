import { afterEach, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fakeBridge";

let bridge: FakeBridge | undefined;
afterEach(() => {
  bridge?.uninstall();
  vi.restoreAllMocks();
  vi.useRealTimers();
});

// The data folder is asked for first and not waited for; the database opens meanwhile, and a
// failure of the folder's command is only logged.
it.each([
  ["answered late", () => new Promise(() => {}), []],
  [
    "refused",
    () => Promise.reject("Permission denied (os error 13)"),
    [["[Ostrel]: ensureAppDataDir failed", "Permission denied (os error 13)"]],
  ],
])("the start order with the data folder's command %s", async (_case, folderReply, expectedLog) => {
  vi.resetModules();
  // Imported before the timers are faked: the module loader may wait on a timer of its own.
  const { startPage } = await import("./App");
  const { getDatabase } = await import("../lib/db");
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  const logged: unknown[][] = [];
  vi.spyOn(console, "error").mockImplementation((...line) => void logged.push(line));
  bridge = installFakeBridge();
  const shell = (globalThis as any).__QUORVEL_SHELL__;
  const invoke = shell.invoke.bind(shell);
  shell.invoke = (command: string, args: unknown) =>
    command === "ensure_app_data_dir" ? (void invoke(command, args), folderReply()) : invoke(command, args);
  startPage();
  startPage();
  await getDatabase().init();
  expect(bridge.commands().slice(0, 3)).toEqual([
    "ensure_app_data_dir",
    "plugin:path|resolve_directory",
    "plugin:path|join",
  ]);
  expect(bridge.commands().filter((c) => c === "ensure_app_data_dir")).toHaveLength(1);
  expect(logged).toEqual(expectedLog);
});
