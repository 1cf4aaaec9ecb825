// Stand-ins for the database object of a screen that only reads: one that holds every query until the
// test answers it (in any order), and one that answers at once through a script.
import {
  ResultSet,
  SyncStatus,
  type DatabaseListener,
  type ReadDatabase,
  type Row,
  type TillDatabase,
} from "../lib/db";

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
// the statement. A statement that no rule knows fails the test. A write's rule gives the rows it
// changed as `{ changes }`, or rows, which count as none changed; either may come later, as a promise
// the test settles. Every statement is recorded, a
// write transaction's between its "BEGIN IMMEDIATE" and its "COMMIT" or "ROLLBACK". `changed` tells
// the watchers of those tables, as a committed synchronisation would; `status` gives the listeners a
// sync status that is connected or not (it starts connected, as the till screen opens once it is).
type Answer = Row[] | { changes: number };
export type Rule = [pattern: string, answer: (params: unknown[]) => Answer | Promise<Answer>];

export function scriptedDatabase(rules: Rule[]) {
  const calls: { sql: string; params: unknown[] }[] = [];
  const watchers = new Set<{ tables: readonly string[]; listener: () => void }>();
  const listeners = new Set<DatabaseListener>();
  let connected = true;
  const run = async (sql: string, params: readonly unknown[] = []): Promise<Answer> => {
    calls.push({ sql, params: [...params] });
    if (sql === "BEGIN IMMEDIATE" || sql === "COMMIT" || sql === "ROLLBACK") return { changes: 0 };
    const rule = rules.find(([pattern]) => sql.includes(pattern));
    if (!rule) throw new Error(`no answer scripted for ${sql}`);
    return rule[1]([...params]);
  };
  const execute = async (sql: string, params?: readonly unknown[]) => {
    const answer = await run(sql, params);
    const rows = Array.isArray(answer) ? answer : [];
    const columns = rows.length ? Object.keys(rows[0]) : [];
    return new ResultSet({
      column_names: columns,
      rows: rows.map((row) => columns.map((c) => row[c])),
      changes: Array.isArray(answer) ? 0 : answer.changes,
      last_insert_rowid: 0,
      is_autocommit: true,
    });
  };
  const db: TillDatabase = {
    getAll: async (sql, params) => (await execute(sql, params)).array,
    execute,
    writeTransaction: async (fn) => {
      await run("BEGIN IMMEDIATE");
      try {
        const result = await fn({ execute });
        await run("COMMIT");
        return result;
      } catch (error) {
        await run("ROLLBACK");
        throw error;
      }
    },
    onTablesChanged: (tables, listener) => {
      const watcher = { tables, listener };
      watchers.add(watcher);
      return () => void watchers.delete(watcher);
    },
    get connected() {
      return connected;
    },
    registerListener: (listener) => {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
  const changed = (...tables: string[]) => {
    for (const { tables: watched, listener } of [...watchers]) if (tables.some((t) => watched.includes(t))) listener();
  };
  const status = (now: boolean) => {
    connected = now;
    const record = new SyncStatus({ core: { connected: now }, dataFlow: {} });
    for (const listener of [...listeners]) listener.statusChanged?.(record);
  };
  return { db, calls, changed, watchers, status };
}
