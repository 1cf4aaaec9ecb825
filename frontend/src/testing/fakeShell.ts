// A stand-in for the shell's page-side object, for tests in node: it records every command with the
// JSON its arguments would travel as, answers through a script, and delivers events on demand.
import { vi } from "vitest";
import type { PageShell, ShellEvent } from "../lib/native/shell";

export interface Call {
  command: string;
  args: Record<string, unknown>;
  // What the native side would read: the arguments as JSON text (undefined members left out).
  wire: string;
}

// Answers one command: a value resolves the call, a thrown value rejects it with exactly that value.
export type Script = (command: string, args: Record<string, unknown>) => unknown;

export interface FakeShell {
  calls: Call[];
  commands(): string[];
  // Delivers an event to every listener of that name.
  emit(event: string, payload: unknown): void;
  listeners(event: string): number;
  uninstall(): void;
}

export function installFakeShell(script: Script): FakeShell {
  const calls: Call[] = [];
  const listeners = new Map<string, Set<(event: ShellEvent) => void>>();
  let nextId = 1;
  const shell: PageShell = {
    invoke(command, args, _options) {
      const wire = JSON.stringify(args);
      calls.push({ command, args: JSON.parse(wire ?? "null"), wire });
      return (async () => script(command, args ?? {}))();
    },
    transformCallback: () => nextId++,
    unregisterCallback: () => {},
    events: {
      async listen(event, handler) {
        calls.push({ command: "plugin:event|listen", args: { event }, wire: JSON.stringify({ event }) });
        const set = listeners.get(event) ?? new Set();
        listeners.set(event, set);
        set.add(handler);
        return async () => {
          set.delete(handler);
        };
      },
      unregisterListener: () => {},
    },
  };
  vi.stubGlobal("__QUORVEL_SHELL__", shell);
  return {
    calls,
    commands: () => calls.map((c) => c.command),
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, id: 0, payload });
    },
    listeners: (event) => listeners.get(event)?.size ?? 0,
    uninstall: () => vi.unstubAllGlobals(),
  };
}
