// Temporary triggers that an earlier page run left behind (diff triggers whose owner went away),
// with their destination tables, are dropped on the writer.
import type { LeasedConnection } from "./connection";
import type { Logger } from "../log";

export const CLEANUP_PERIOD_MS = 120_000;

const TEMP_TRIGGER = /^__ot_temp_trigger_(?:insert|update|delete)__(.+)__([0-9a-f_]{36})$/i;

// Ids of the triggers this page run owns; it starts empty with every page run.
export class ClaimManager {
  readonly #claims = new Set<string>();

  claim(id: string): () => void {
    this.#claims.add(id);
    return () => {
      this.#claims.delete(id);
    };
  }

  has(id: string): boolean {
    return this.#claims.has(id);
  }
}

// A name goes into the statement as a quoted identifier: it comes from the file, not from us.
const quoted = (name: string) => `"${name.replace(/"/g, '""')}"`;

export class TriggerManager {
  #timer: ReturnType<typeof setTimeout> | undefined;
  #stopped = false;

  constructor(
    private readonly writeLock: <T>(fn: (connection: LeasedConnection) => Promise<T>) => Promise<T>,
    private readonly logger: Logger,
    readonly claims = new ClaimManager(),
  ) {
    this.#schedule();
  }

  #schedule() {
    if (this.#stopped) return;
    this.#timer = setTimeout(async () => {
      try {
        await this.cleanupResources();
      } catch (error) {
        this.logger.error("Caught error while attempting to cleanup triggers", error);
      }
      this.#schedule();
    }, CLEANUP_PERIOD_MS);
  }

  stop() {
    this.#stopped = true;
    clearTimeout(this.#timer);
  }

  async cleanupResources(): Promise<void> {
    await this.writeLock(async (connection) => {
      const rows = await connection.getAll(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '__ot_temp_trigger_%'",
      );
      const byId = new Map<string, { table: string; names: string[] }>();
      for (const { name } of rows) {
        const match = typeof name === "string" ? TEMP_TRIGGER.exec(name) : null;
        if (!match) continue;
        const [, table, id] = match;
        const entry = byId.get(id) ?? { table, names: [] };
        entry.names.push(name as string);
        byId.set(id, entry);
      }
      for (const [id, { table, names }] of byId) {
        if (this.claims.has(id)) continue;
        this.logger.debug(`Clearing resources for trigger ${id} with table ${table}`);
        for (const name of names) await connection.execute(`DROP TRIGGER IF EXISTS ${quoted(name)}`);
        await connection.execute(`DROP TABLE IF EXISTS ${quoted(table)}`);
      }
    });
  }
}
