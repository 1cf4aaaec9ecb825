// The bridge command "plugin:ostrel|ostrel": its request and reply records, and one function per
// request. The database layer builds no record of its own.
import { invoke } from "./invoke";

export type HandleId = number;
// A parameter or a result cell: a blob travels as a list of byte numbers.
export type SqliteValue = string | number | number[] | null;

export type Command =
  | { OpenDatabase: { name: string; schema: unknown } }
  | { CloseHandle: HandleId }
  | { AcquireConnection: { database: HandleId; write: boolean; timeout?: number } }
  | { ExecuteSql: { connection: HandleId; sql: string; params: SqliteValue[]; include_result_set: boolean } }
  | { ExecuteBatch: { connection: HandleId; sql: string; params: SqliteValue[][] } }
  | { Disconnect: HandleId }
  | {
      SubscribeToStream: { database: HandleId; name: string; parameters?: unknown; ttl?: number; priority?: number };
    }
  | { UnsubscribeAll: { database: HandleId; name: string; parameters?: unknown } }
  | { GetSyncStatus: HandleId };

export interface CreatedDatabase {
  handle: HandleId;
  event_key: number;
}

export interface ExecuteSqlResult {
  is_autocommit: boolean;
  last_insert_rowid: number;
  changes: number;
  column_names: string[];
  rows: SqliteValue[][];
}

export interface ExecuteBatchResult {
  last_insert_rowid: number;
  changes: number;
}

// The status record as the native sync client writes it.
export interface SyncStatusRecord {
  core?: Record<string, unknown> | null;
  dataFlow?: Record<string, unknown> | null;
}

export type Response =
  | { CreatedDatabase: CreatedDatabase }
  | { CreatedHandle: HandleId }
  | { ExecuteSqlResult: ExecuteSqlResult }
  | { ExecuteBatchResult: ExecuteBatchResult }
  | { SyncStatus: SyncStatusRecord }
  | "Void";

export function bridgeCommand(command: Command): Promise<Response> {
  return invoke<Response>("plugin:ostrel|ostrel", { command });
}

type Variant = "CreatedDatabase" | "CreatedHandle" | "ExecuteSqlResult" | "ExecuteBatchResult" | "SyncStatus";
type Member<V extends Variant> = Extract<Response, Record<V, unknown>>[V];

// The member of the reply variant the request must be answered with.
async function expect<V extends Variant>(command: Command, variant: V): Promise<Member<V>> {
  const reply = await bridgeCommand(command);
  if (typeof reply === "object" && reply !== null && variant in reply) {
    return (reply as unknown as Record<V, Member<V>>)[variant];
  }
  const answered = typeof reply === "object" && reply !== null ? Object.keys(reply)[0] : String(reply);
  throw new Error(`The bridge answered ${answered} where ${variant} was due`);
}

export const openDatabase = (name: string, schema: unknown) =>
  expect({ OpenDatabase: { name, schema } }, "CreatedDatabase");

// `timeout` in seconds; left out, the bridge waits without limit.
export const acquireConnection = (database: HandleId, write: boolean, timeout?: number) =>
  expect({ AcquireConnection: { database, write, timeout } }, "CreatedHandle");

export const executeSql = (connection: HandleId, sql: string, params: SqliteValue[]) =>
  expect({ ExecuteSql: { connection, sql, params, include_result_set: true } }, "ExecuteSqlResult");

export const executeBatch = (connection: HandleId, sql: string, params: SqliteValue[][]) =>
  expect({ ExecuteBatch: { connection, sql, params } }, "ExecuteBatchResult");

export const getSyncStatus = (database: HandleId) => expect({ GetSyncStatus: database }, "SyncStatus");

export const subscribeToStream = (
  database: HandleId,
  name: string,
  parameters?: unknown,
  ttl?: number,
  priority?: number,
) => expect({ SubscribeToStream: { database, name, parameters, ttl, priority } }, "CreatedHandle");

// The replies of these are "Void" and carry nothing the page needs.
export async function closeHandle(handle: HandleId): Promise<void> {
  await bridgeCommand({ CloseHandle: handle });
}

export async function disconnect(database: HandleId): Promise<void> {
  await bridgeCommand({ Disconnect: database });
}

export async function unsubscribeAll(database: HandleId, name: string, parameters?: unknown): Promise<void> {
  await bridgeCommand({ UnsubscribeAll: { database, name, parameters } });
}
