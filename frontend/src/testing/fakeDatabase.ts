// Stand-ins for the database object of a screen that only reads: one that holds every query until the
// test answers it (in any order), and one that answers at once through a script.
import type { ReadDatabase, Row, WatchedDatabase } from "../lib/db";

export interface HeldQuery {
  sql: string;
  params: unknown[];
  answer(rows: Row[]): Promise<void>;
  fail(error: unknown): Promise<void>;
}

// The answers settle inside act(): the screen's state changes are applied before the call returns.
export function heldDatabase(settle: (fn: () => Promise<void>) => Promise<void>) {
  const queries: HeldQuery[] = [];
  const db: ReadDatabase = {
    getAll: (sql, params = []) =>
      new Promise<Row[]>((resolve, reject) => {
        queries.push({
          sql,
          params: [...params],
          answer: (rows) => settle(async () => resolve(rows)),
          fail: (error) => settle(async () => reject(error)),
        });
      }),
  };
  return { db, queries };
}

// Answers by the statement: the first rule whose pattern occurs in the SQL. A rule may throw to fail
// the query. A statement that no rule knows fails the test. `changed` tells the watchers of those
// tables, as a committed synchronisation would.
export type Rule = [pattern: string, answer: (params: unknown[]) => Row[]];

export function scriptedDatabase(rules: Rule[]) {
  const calls: { sql: string; params: unknown[] }[] = [];
  const watchers = new Set<{ tables: readonly string[]; listener: () => void }>();
  const db: WatchedDatabase = {
    getAll: async (sql, params = []) => {
      calls.push({ sql, params: [...params] });
      const rule = rules.find(([pattern]) => sql.includes(pattern));
      if (!rule) throw new Error(`no answer scripted for ${sql}`);
      return rule[1]([...params]);
    },
    onTablesChanged: (tables, listener) => {
      const watcher = { tables, listener };
      watchers.add(watcher);
      return () => void watchers.delete(watcher);
    },
  };
  const changed = (...tables: string[]) => {
    for (const { tables: watched, listener } of [...watchers]) if (tables.some((t) => watched.includes(t))) listener();
  };
  return { db, calls, changed, watchers };
}
