// The page's real database object over the scripted bridge, opened and ready: what a feature's
// statements and transactions send can be read back exactly, parameters included.
import { appSchema, BridgeDatabase } from "../lib/db";
import { createLogger } from "../lib/log";
import { DATA_DIR, installFakeBridge, type FakeBridge, type Override } from "./fakeBridge";

export interface OpenedDatabase {
  db: BridgeDatabase;
  bridge: FakeBridge;
  // The bridge commands sent since the database was ready, as short lines.
  sent(): string[];
  // The statements sent since then, with their parameters.
  statements(): { sql: string; params: unknown[] }[];
}

export async function openFakeDatabase(override?: Override): Promise<OpenedDatabase> {
  const bridge = installFakeBridge(override);
  const quiet = () => {};
  const db = new BridgeDatabase({
    schema: appSchema,
    database: { dbFilename: "zentic-desk.db", dbLocationAsync: async () => DATA_DIR },
    logger: createLogger("Ostrel", { minLevel: 20, sink: { error: quiet, warn: quiet, info: quiet, log: quiet } }),
  });
  await db.init();
  const lines = bridge.transcript().length;
  const calls = bridge.calls.length;
  return {
    db,
    bridge,
    sent: () => bridge.transcript().slice(lines),
    statements: () =>
      bridge.calls
        .slice(calls)
        .map((c) => (c.args.command as Record<string, { sql?: string; params?: unknown[] }> | undefined)?.ExecuteSql)
        .filter((e): e is { sql: string; params: unknown[] } => e !== undefined)
        .map(({ sql, params }) => ({ sql, params })),
  };
}
