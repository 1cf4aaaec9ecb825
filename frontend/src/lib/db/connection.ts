// Leases and statements: every statement runs on a connection leased for one operation and given
// back at its end. The native side holds the connections; the page holds only their ids.
import {
  acquireConnection,
  closeHandle,
  executeBatch,
  executeSql,
  type ExecuteSqlResult,
  type SqliteValue,
} from "../native";
import { ListenerSet } from "./listeners";

export type Row = Record<string, SqliteValue>;
// A parameter left undefined travels as null.
export type Params = readonly (SqliteValue | undefined)[];

export const RESULT_SET_EMPTY = "Result set is empty";

// Row objects are made on first use and kept. Two columns of one name: the later one's value stays.
export class ResultSet implements Iterable<Row> {
  readonly insertId: number;
  readonly rowsAffected: number;
  readonly #result: ExecuteSqlResult;
  #array: Row[] | undefined;

  constructor(result: ExecuteSqlResult) {
    this.#result = result;
    this.insertId = result.last_insert_rowid;
    this.rowsAffected = result.changes;
  }

  get array(): Row[] {
    if (!this.#array) {
      const names = this.#result.column_names;
      this.#array = this.#result.rows.map((cells) => {
        const row: Row = {};
        names.forEach((name, k) => {
          row[name] = cells[k];
        });
        return row;
      });
    }
    return this.#array;
  }

  get rows() {
    const array = this.array;
    return { length: array.length, _array: array, item: (i: number) => array[i] };
  }

  [Symbol.iterator](): Iterator<Row> {
    return this.array[Symbol.iterator]();
  }
}

export class LeasedConnection {
  constructor(readonly id: number) {}

  async executeRaw(sql: string, params: Params = []): Promise<ExecuteSqlResult> {
    return executeSql(this.id, sql, params as SqliteValue[]);
  }

  async executeBatch(sql: string, params: Params[] = []) {
    const result = await executeBatch(this.id, sql, params as SqliteValue[][]);
    return { insertId: result.last_insert_rowid, rowsAffected: result.changes };
  }

  async execute(sql: string, params?: Params): Promise<ResultSet> {
    return new ResultSet(await this.executeRaw(sql, params));
  }

  async getAll(sql: string, params?: Params): Promise<Row[]> {
    return (await this.execute(sql, params)).array;
  }

  async getOptional(sql: string, params?: Params): Promise<Row | null> {
    return (await this.getAll(sql, params))[0] ?? null;
  }

  async get(sql: string, params?: Params): Promise<Row> {
    const row = await this.getOptional(sql, params);
    if (row === null) throw new Error(RESULT_SET_EMPTY);
    return row;
  }
}

export interface LockOptions {
  // 0 or left out: wait without limit.
  timeoutMs?: number;
}

export interface HandleRecord {
  handle: number;
}

export interface AdapterListener {
  tablesUpdated?: (update: { tables: string[] }) => void;
}

export class BridgeLeaseAdapter extends ListenerSet<AdapterListener> {
  name = "uninitialized";

  constructor(readonly handleRecord: HandleRecord) {
    super();
  }

  readLock<T>(fn: (connection: LeasedConnection) => Promise<T>, options?: LockOptions): Promise<T> {
    return this.lock(false, fn, options);
  }

  writeLock<T>(fn: (connection: LeasedConnection) => Promise<T>, options?: LockOptions): Promise<T> {
    return this.lock(true, fn, options);
  }

  // The lease is given back whatever fn did; a failure to give it back takes fn's result's place.
  async lock<T>(
    write: boolean,
    fn: (connection: LeasedConnection) => Promise<T>,
    { timeoutMs }: LockOptions = {},
  ): Promise<T> {
    const timeout = timeoutMs ? timeoutMs / 1000 : undefined;
    const id = await acquireConnection(this.handleRecord.handle, write, timeout);
    let outcome: { ok: true; value: T } | { ok: false; error: unknown };
    try {
      outcome = { ok: true, value: await fn(new LeasedConnection(id)) };
    } catch (error) {
      outcome = { ok: false, error };
    }
    await closeHandle(id);
    if (!outcome.ok) throw outcome.error;
    return outcome.value;
  }

  async close(): Promise<void> {
    await closeHandle(this.handleRecord.handle);
  }

  async refreshSchema(): Promise<void> {}
}
