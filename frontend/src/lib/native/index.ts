// The page's one client of the native side. Nothing outside this folder calls `invoke` or builds a
// bridge record.
export { invoke, listenEvent, transformCallback } from "./invoke";
export type { CommandArgs, EventHandler } from "./invoke";
export * from "./bridge";
export { resolveAppDataDir, joinPath } from "./path";
export { httpFetch, REQUEST_CANCELLED, UNREADABLE_STATUS } from "./http";
export type { HttpInit } from "./http";
export * from "./app";
export { NOT_IN_SHELL } from "./shell";
export type { ShellEvent } from "./shell";
