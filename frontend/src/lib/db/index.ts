export { appSchema, dbFilename } from "./appSchema";
export { column, Schema, Table } from "./schema";
export type { ColumnType, TableOptions } from "./schema";
export {
  BridgeDatabase,
  getDatabase,
  CONNECT_REFUSED,
  SCHEMA_UPDATES_REFUSED,
  SYNCED_DATA_PREFIX,
  TRANSACTION_LEASE_TIMEOUT_MS,
} from "./database";
export type { DatabaseListener } from "./database";
export { ResultSet, LeasedConnection, RESULT_SET_EMPTY } from "./connection";
export type { Row, Params } from "./connection";
export { TransactionContext } from "./transaction";
export { cell, rowReader } from "./rows";
export type { Column, Columns, RowReader } from "./rows";
export { SyncStatus, DownloadProgress } from "./syncStatus";
export { TriggerManager, ClaimManager } from "./triggers";
import type { ResultSet as Result, Params as Values } from "./connection";
import type { BridgeDatabase as Database } from "./database";
// What a screen that only reads needs of the database object; tests hand in their own.
export type ReadDatabase = Pick<Database, "getAll">;
// The same for one that also follows the rows as synchronisation changes them.
export type WatchedDatabase = Pick<Database, "getAll" | "onTablesChanged">;
// What a screen that follows the sync status needs: the status now, and its changes.
export type SyncStatusDatabase = Pick<Database, "connected" | "registerListener">;
// What a statement of a write transaction runs on: the transaction's own connection.
export interface Statements {
  execute(sql: string, params?: Values): Promise<Result>;
}
// What a screen that writes needs: single statements in autocommit mode, and write transactions
// that commit whole or roll back.
export interface WritingDatabase {
  execute(sql: string, params?: Values): Promise<Result>;
  writeTransaction<T>(fn: (tx: Statements) => Promise<T>): Promise<T>;
}
export type TillDatabase = WatchedDatabase & WritingDatabase & SyncStatusDatabase;
