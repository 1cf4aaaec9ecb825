import { describe, expect, it } from "vitest";
import { createLogger, LogLevel, type LogLevelName } from "./log";

describe("createLogger", () => {
  // Level, the console method the line goes to at the default minimum (info), or none.
  it.each([
    ["trace", null],
    ["debug", null],
    ["info", "info"],
    ["warn", "warn"],
    ["error", "error"],
  ] as [LogLevelName, string | null][])("%s goes to %s", (level, method) => {
    const lines: [string, unknown[]][] = [];
    const sink = Object.fromEntries(
      ["error", "warn", "info", "log"].map((m) => [m, (...args: unknown[]) => lines.push([m, args])]),
    );
    const logger = createLogger("Ostrel", { sink: sink as unknown as Console });
    const failure = new Error("disk full");
    logger[level]("Could not write", failure);
    expect(lines).toEqual(method === null ? [] : [[method, ["[Ostrel]: Could not write", failure]]]);
  });

  it("writes below info to the plain log when the minimum allows it", () => {
    const lines: unknown[][] = [];
    const sink = { error: () => {}, warn: () => {}, info: () => {}, log: (...a: unknown[]) => lines.push(a) };
    const logger = createLogger("Ostrel", { minLevel: LogLevel.trace, sink });
    logger.trace("a");
    logger.debug("b");
    expect(lines).toEqual([["[Ostrel]: a"], ["[Ostrel]: b"]]);
  });
});
