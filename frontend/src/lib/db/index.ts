export { appSchema, dbFilename } from "./appSchema";
export { column, Schema, Table } from "./schema";
export type { ColumnType, TableOptions } from "./schema";
export { BridgeDatabase, getDatabase, CONNECT_REFUSED, SCHEMA_UPDATES_REFUSED, SYNCED_DATA_PREFIX, TRANSACTION_LEASE_TIMEOUT_MS } from "./database";
export type { DatabaseListener } from "./database";
export { ResultSet, LeasedConnection, RESULT_SET_EMPTY } from "./connection";
export type { Row, Params } from "./connection";
export { TransactionContext } from "./transaction";
export { SyncStatus, DownloadProgress } from "./syncStatus";
export { TriggerManager, ClaimManager } from "./triggers";
export { createLogger, LogLevel } from "./logger";
export type { Logger } from "./logger";
import type { BridgeDatabase as Database } from "./database";
// What a screen that only reads needs of the database object; tests hand in their own.
export type ReadDatabase = Pick<Database, "getAll">;
// The same for one that also follows the rows as synchronisation changes them.
export type WatchedDatabase = Pick<Database, "getAll" | "onTablesChanged">;
