// The page's one database object. It opens the file through the bridge, checks the engine, keeps
// the sync status current from the bridge's events, and runs the screens' statements on leased
// connections. Synchronisation itself is started and stopped by native commands, not from here.
//
//   const db = getDatabase();
//   await db.init();
//   const rows = await db.getAll("SELECT id, name FROM products WHERE name LIKE ?", ["%soap%"]);
//   await db.writeTransaction(async (tx) => { await tx.execute("INSERT INTO orders (id) VALUES (?)", [id]); });
import {
  disconnect,
  getSyncStatus,
  joinPath,
  listenEvent,
  openDatabase,
  resolveAppDataDir,
  type SyncStatusRecord,
} from "../native";
import { appSchema, dbFilename } from "./appSchema";
import { BridgeLeaseAdapter, ResultSet, type HandleRecord, type Params, type Row } from "./connection";
import { ListenerSet } from "./listeners";
import { pageLog, type Logger } from "../log";
import type { Schema } from "./schema";
import { SyncStatus } from "./syncStatus";
import { TransactionContext } from "./transaction";
import { TriggerManager } from "./triggers";

export const TRANSACTION_LEASE_TIMEOUT_MS = 120_000;
// The engine keeps a synchronised table's rows in a data table of this prefix and the table's name;
// the page reads them through a view of the table's own name. Table changes are reported by data table.
export const SYNCED_DATA_PREFIX = "ot_data__";
export const SCHEMA_UPDATES_REFUSED =
  "Schema updates are not supported: the schema travels with the database's opening";
export const CONNECT_REFUSED =
  "Connecting from the page is not supported: synchronisation is connected on the native side (ostrel_connect)";

export interface DatabaseListener {
  statusChanged?: (status: SyncStatus) => void;
  initialized?: () => void;
  schemaChanged?: (schema: Schema) => void;
  closing?: () => Promise<void> | void;
  closed?: () => Promise<void> | void;
}

export interface BridgeDatabaseOptions {
  schema: Schema;
  database: { dbFilename: string; dbLocationAsync: () => Promise<string> };
  logger?: Logger;
}

export class BridgeDatabase extends ListenerSet<DatabaseListener> {
  readonly options: BridgeDatabaseOptions;
  readonly logger: Logger;
  readonly handleRecord: HandleRecord = { handle: -1 };
  readonly adapter: BridgeLeaseAdapter;
  readonly triggerManager: TriggerManager;
  currentStatus = new SyncStatus({ dataFlow: {} });
  ready = false;
  closed = false;
  #schemaInstalled = false;
  #removers: (() => Promise<void>)[] = [];
  readonly #initialization: Promise<void>;

  constructor(options: BridgeDatabaseOptions) {
    super();
    this.options = options;
    this.logger = options.logger ?? pageLog;
    this.adapter = new BridgeLeaseAdapter(this.handleRecord);
    this.triggerManager = new TriggerManager((fn) => this.adapter.writeLock(fn), this.logger);
    this.#initialization = this.#initialize();
    // A failure is delivered to every caller that waits; it must not also count as unhandled.
    this.#initialization.catch(() => {});
  }

  get nativeHandle(): number {
    return this.handleRecord.handle;
  }

  get connected(): boolean {
    return this.currentStatus.connected;
  }

  get connecting(): boolean {
    return this.currentStatus.connecting;
  }

  async #initialize(): Promise<void> {
    const folder = await this.options.database.dbLocationAsync();
    const path = await joinPath(folder, this.options.database.dbFilename);
    const { handle, event_key } = await openDatabase(path, this.options.schema.toJSON());
    this.#removers.push(
      await listenEvent<string[]>(`table-updates:${event_key}`, ({ payload }) => {
        this.adapter.iterateListeners((l) => l.tablesUpdated?.({ tables: payload }));
      }),
    );
    this.#removers.push(
      await listenEvent<SyncStatusRecord>(`sync-status:${event_key}`, ({ payload }) => this.#setStatus(payload)),
    );
    this.handleRecord.handle = handle;
    this.adapter.name = path;
    await this.#loadVersion();
    await this.updateSchema(this.options.schema);
    this.#setStatus(await getSyncStatus(handle));
    await this.adapter.writeLock((c) => c.execute("PRAGMA RECURSIVE_TRIGGERS=TRUE"));
    await this.triggerManager.cleanupResources();
    this.ready = true;
    this.iterateListeners((l) => l.initialized?.());
  }

  // Every status notifies, equal to the last or not.
  #setStatus(record: SyncStatusRecord) {
    const status = new SyncStatus(record);
    this.currentStatus = status;
    this.iterateListeners((l) => l.statusChanged?.(status));
  }

  async #loadVersion() {
    let version: string;
    try {
      const row = await this.adapter.readLock((c) => c.get("SELECT ostrel_core_version() as version"));
      version = String(row.version);
    } catch (error) {
      throw new Error(
        `The ostrel extension is not loaded correctly. Details: ${error instanceof Error ? error.message : String(error)}`,
      );
    }
    const [major, minor, patch] = version
      .split(/[./]/)
      .slice(0, 3)
      .map((piece) => Number.parseInt(piece, 10));
    if (!(major === 0 && minor === 5 && patch >= 2)) {
      throw new Error(`Unsupported ostrel extension version. Need >=0.5.2 <0.6.0, got: ${version}`);
    }
  }

  // The schema already travelled with the open: the first update only marks it installed.
  async updateSchema(_schema: Schema): Promise<void> {
    if (this.#schemaInstalled) throw new Error(SCHEMA_UPDATES_REFUSED);
    this.#schemaInstalled = true;
  }

  async waitForReady(): Promise<void> {
    if (this.ready) return;
    await this.#initialization;
  }

  init(): Promise<void> {
    return this.waitForReady();
  }

  async connect(): Promise<never> {
    throw new Error(CONNECT_REFUSED);
  }

  // Calls `listener` after each committed write (a synchronisation's apply among them) that changed one
  // of the synchronised `tables`, named as the page queries them. Returns the remover.
  onTablesChanged(tables: readonly string[], listener: () => void): () => void {
    const watched = new Set(tables.map((table) => SYNCED_DATA_PREFIX + table));
    return this.adapter.registerListener({
      tablesUpdated: ({ tables: changed }) => {
        if (changed.some((table) => watched.has(table))) listener();
      },
    });
  }

  async execute(sql: string, params?: Params): Promise<ResultSet> {
    await this.waitForReady();
    return this.adapter.writeLock((c) => c.execute(sql, params));
  }

  async executeBatch(sql: string, params: Params[] = []) {
    return this.writeTransaction((tx) => tx.executeBatch(sql, params));
  }

  async getAll(sql: string, params?: Params): Promise<Row[]> {
    await this.waitForReady();
    return this.adapter.readLock((c) => c.getAll(sql, params));
  }

  async getOptional(sql: string, params?: Params): Promise<Row | null> {
    await this.waitForReady();
    return this.adapter.readLock((c) => c.getOptional(sql, params));
  }

  async get(sql: string, params?: Params): Promise<Row> {
    await this.waitForReady();
    return this.adapter.readLock((c) => c.get(sql, params));
  }

  // fn runs between BEGIN IMMEDIATE and COMMIT; any failure rolls back and is passed on as it was.
  async writeTransaction<T>(
    fn: (tx: TransactionContext) => Promise<T>,
    timeoutMs = TRANSACTION_LEASE_TIMEOUT_MS,
  ): Promise<T> {
    await this.waitForReady();
    let tx: TransactionContext | undefined;
    let result: T | undefined;
    try {
      return await this.adapter.writeLock(
        async (connection) => {
          tx = new TransactionContext(connection);
          result = await runInTransaction(tx, fn);
          return result;
        },
        { timeoutMs },
      );
    } catch (error) {
      // The rows are in the file: a failure to give the writer back must not make a sale look unsold
      // (the cashier would ring it up again).
      if (tx?.committed) {
        this.logger.error("Could not release the writer after a committed transaction", error);
        return result as T;
      }
      throw error;
    }
  }

  async readTransaction<T>(
    fn: (tx: TransactionContext) => Promise<T>,
    timeoutMs = TRANSACTION_LEASE_TIMEOUT_MS,
  ): Promise<T> {
    await this.waitForReady();
    return this.adapter.readLock(
      async (connection) => {
        const tx = new TransactionContext(connection);
        try {
          await connection.execute("BEGIN IMMEDIATE");
          return await fn(tx);
        } finally {
          await tx.abandon();
        }
      },
      { timeoutMs },
    );
  }

  async disconnect(): Promise<void> {
    await disconnect(this.handleRecord.handle);
  }

  async close({ disconnect: withDisconnect = true }: { disconnect?: boolean } = {}): Promise<void> {
    const removers = this.#removers.splice(0);
    await Promise.all(removers.map((remove) => remove()));
    await this.waitForReady();
    if (this.closed) return;
    this.triggerManager.stop();
    await this.iterateAsyncListeners(async (l) => l.closing?.());
    if (withDisconnect) await this.disconnect();
    await this.adapter.close();
    this.closed = true;
    await this.iterateAsyncListeners(async (l) => l.closed?.());
    this.dispose();
  }
}

async function runInTransaction<T>(tx: TransactionContext, fn: (tx: TransactionContext) => Promise<T>): Promise<T> {
  try {
    await tx.connection.execute("BEGIN IMMEDIATE");
    const result = await fn(tx);
    await tx.commit();
    return result;
  } catch (error) {
    await tx.abandon();
    throw error;
  }
}

let database: BridgeDatabase | undefined;

// The page's one database object, made (and so opened) on the first call.
export function getDatabase(): BridgeDatabase {
  database ??= new BridgeDatabase({ schema: appSchema, database: { dbFilename, dbLocationAsync: resolveAppDataDir } });
  return database;
}
