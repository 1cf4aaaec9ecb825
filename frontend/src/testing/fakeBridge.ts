// A scripted native side for the database layer: paths, events and the bridge command, answering
// like the real bridge unless a test's override answers first. Every command is recorded, and
// `transcript` gives them as short lines ("AcquireConnection write", "ExecuteSql 2 COMMIT", ...).
import type { Command } from "../lib/native/bridge";
import { installFakeShell, type FakeShell, type Script } from "./fakeShell";

export const DATA_DIR = "/home/till/.local/share/com.quorvelhq.till";
export const EVENT_KEY = 7;
export const DB_HANDLE = 1;

// Answers one bridge command; undefined falls through to the default answer. Throw to refuse.
export type Override = (variant: string, payload: any) => unknown;

export interface FakeBridge extends FakeShell {
  transcript(): string[];
  // Lease ids given out and not yet closed.
  openLeases(): Set<number>;
  // Replaces the override from now on.
  setOverride(override: Override): void;
}

export function result(
  columns: string[],
  rows: unknown[][] = [],
  extra: Partial<{ last_insert_rowid: number; changes: number }> = {},
) {
  return {
    ExecuteSqlResult: { is_autocommit: true, last_insert_rowid: 0, changes: 0, column_names: columns, rows, ...extra },
  };
}

// `native` answers the commands that are not the bridge's (the application's, the plugins'); it
// yields undefined for those it does not know, which then fail as unknown commands.
export function installFakeBridge(
  override: Override = () => undefined,
  version = "0.5.3/abc",
  native: Script = () => undefined,
): FakeBridge {
  let nextLease = 2;
  let current = override;
  const leases = new Set<number>();
  const answer = (variant: string, payload: any): unknown => {
    const scripted = current(variant, payload);
    if (scripted !== undefined) return scripted;
    switch (variant) {
      case "OpenDatabase":
        return { CreatedDatabase: { handle: DB_HANDLE, event_key: EVENT_KEY } };
      case "AcquireConnection":
        leases.add(nextLease);
        return { CreatedHandle: nextLease++ };
      case "CloseHandle":
        leases.delete(payload);
        return "Void";
      case "ExecuteSql":
        if (payload.sql.startsWith("SELECT ostrel_core_version()")) return result(["version"], [[version]]);
        return result([]);
      case "GetSyncStatus":
        return {
          SyncStatus: {
            core: { connected: false, connecting: false, priority_status: [], downloading: null, streams: [] },
            dataFlow: { uploading: false, downloadError: null, uploadError: null },
          },
        };
      default:
        return "Void";
    }
  };
  const shell = installFakeShell((command, args) => {
    if (command === "plugin:path|resolve_directory" || command === "ensure_app_data_dir") return DATA_DIR;
    if (command === "plugin:path|join") return (args.paths as string[]).join("/");
    if (command !== "plugin:ostrel|ostrel") {
      const answer = native(command, args);
      if (answer === undefined) throw `Command ${command} not found`;
      return answer;
    }
    const [[variant, payload]] = Object.entries(args.command as Command);
    return answer(variant, payload);
  });
  return {
    ...shell,
    openLeases: () => leases,
    setOverride: (next) => {
      current = next;
    },
    transcript: () =>
      shell.calls.map(({ command, args }) => {
        if (command !== "plugin:ostrel|ostrel") return `${command} ${JSON.stringify(args)}`;
        const [[variant, p]] = Object.entries(args.command as Record<string, any>);
        switch (variant) {
          case "AcquireConnection":
            return `AcquireConnection ${p.write ? "write" : "read"}${p.timeout === undefined ? "" : ` ${p.timeout}s`}`;
          case "ExecuteSql":
            return `ExecuteSql ${p.connection} ${p.sql}${p.params.length ? ` ${JSON.stringify(p.params)}` : ""}`;
          case "OpenDatabase":
            return `OpenDatabase ${p.name}`;
          default:
            return `${variant} ${JSON.stringify(p)}`;
        }
      }),
  };
}
