// The up steps of the engine tables, version 1 to 14, with their exact SQL.
//
// Steps 2 to 12 record their own down statements with SQLite's JSON functions; steps 13 and 14
// store a compact JSON array that we write here, one {"sql": ...} object per statement. The texts
// below are part of every database file the till has written: an up step's SQL is what older
// databases went through, and a down list is read back by ostrel_test_migration.
#include "migrations.hpp"

#include <string>

#include "base/try.hpp"
#include "fix_data.hpp"
#include "json/writer.hpp"
#include "schema/inspection.hpp"
#include "sqlite_util.hpp"

namespace ostrel::core {
namespace {

// Step 1: the version 1 tables; version 1 stores no down statements, so it cannot be undone.
constexpr const char* kStep1[] = {
    "CREATE TABLE ot_oplog(\n"
    "bucket TEXT NOT NULL,\n"
    "op_id INTEGER NOT NULL,\n"
    "op INTEGER NOT NULL,\n"
    "row_type TEXT,\n"
    "row_id TEXT,\n"
    "key TEXT,\n"
    "data TEXT,\n"
    "hash INTEGER NOT NULL,\n"
    "superseded INTEGER NOT NULL);",
    "CREATE INDEX ot_oplog_by_row ON ot_oplog (row_type, row_id) WHERE superseded = 0;",
    "CREATE INDEX ot_oplog_by_opid ON ot_oplog (bucket, op_id);",
    "CREATE INDEX ot_oplog_by_key ON ot_oplog (bucket, key) WHERE superseded = 0;",
    "CREATE TABLE ot_buckets(\n"
    "name TEXT PRIMARY KEY,\n"
    "last_applied_op INTEGER NOT NULL DEFAULT 0,\n"
    "last_op INTEGER NOT NULL DEFAULT 0,\n"
    "target_op INTEGER NOT NULL DEFAULT 0,\n"
    "add_checksum INTEGER NOT NULL DEFAULT 0,\n"
    "pending_delete INTEGER NOT NULL DEFAULT 0\n"
    ");",
    "CREATE TABLE ot_untyped(type TEXT NOT NULL, id TEXT NOT NULL, data TEXT, PRIMARY KEY (type, id));",
    "CREATE TABLE ot_crud (id INTEGER PRIMARY KEY AUTOINCREMENT, data TEXT);",
    "INSERT INTO ot_migration(id, down_migrations) VALUES(1, NULL);",
};
// Step 2: the upload-queue transaction counter and the transaction id of queued changes.
constexpr const char* kStep2[] = {
    "CREATE TABLE ot_tx(id INTEGER PRIMARY KEY NOT NULL, current_tx INTEGER, next_tx INTEGER);",
    "INSERT INTO ot_tx(id, current_tx, next_tx) VALUES(1, NULL, 1);",
    "ALTER TABLE ot_crud ADD COLUMN tx_id INTEGER;",
    "INSERT INTO ot_migration(id, down_migrations) VALUES(2, json_array(json_object('sql', 'DELETE FROM ot_migration WHERE id >= 2', 'params', json_array()), json_object('sql', 'DROP TABLE ot_tx', 'params', json_array()), json_object('sql', 'ALTER TABLE ot_crud DROP COLUMN tx_id', 'params', json_array())));",
};
// Step 3: the key-value table and the client id.
constexpr const char* kStep3[] = {
    "CREATE TABLE ot_kv(key TEXT PRIMARY KEY NOT NULL, value BLOB);",
    "INSERT INTO ot_kv(key, value) values('client_id', uuid());",
    "INSERT INTO ot_migration(id, down_migrations) VALUES(3, json_array(json_object('sql', 'DELETE FROM ot_migration WHERE id >= 3'), json_object('sql', 'DROP TABLE ot_kv')));",
};
// Step 4: the per-bucket operation checksum, computed from the stored operations.
constexpr const char* kStep4[] = {
    "ALTER TABLE ot_buckets ADD COLUMN op_checksum INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE ot_buckets ADD COLUMN remove_operations INTEGER NOT NULL DEFAULT 0;",
    "UPDATE ot_buckets SET op_checksum = (\n"
    "SELECT IFNULL(SUM(ot_oplog.hash), 0) & 0xffffffff FROM ot_oplog WHERE ot_oplog.bucket = ot_buckets.name\n"
    ");",
    "INSERT INTO ot_migration(id, down_migrations)\n"
    "VALUES(4,\n"
    "  json_array(\n"
    "    json_object('sql', 'DELETE FROM ot_migration WHERE id >= 4'),\n"
    "    json_object('sql', 'ALTER TABLE ot_buckets DROP COLUMN op_checksum'),\n"
    "    json_object('sql', 'ALTER TABLE ot_buckets DROP COLUMN remove_operations')\n"
    "  ));",
};
// Step 5: integer bucket ids; the oplog keeps only current PUT operations keyed by bucket id, rows
// touched by other operations are marked for re-evaluation, and the checksums of the dropped
// operations are folded into add_checksum and op_checksum (wrapping at 32 bits).
constexpr const char* kStep5[] = {
    "ALTER TABLE ot_buckets RENAME TO ot_buckets_old;",
    "ALTER TABLE ot_oplog RENAME TO ot_oplog_old;",
    "CREATE TABLE ot_buckets(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  last_applied_op INTEGER NOT NULL DEFAULT 0,\n"
    "  last_op INTEGER NOT NULL DEFAULT 0,\n"
    "  target_op INTEGER NOT NULL DEFAULT 0,\n"
    "  add_checksum INTEGER NOT NULL DEFAULT 0,\n"
    "  op_checksum INTEGER NOT NULL DEFAULT 0,\n"
    "  pending_delete INTEGER NOT NULL DEFAULT 0\n"
    ") STRICT;",
    "CREATE UNIQUE INDEX ot_buckets_name ON ot_buckets (name);",
    "CREATE TABLE ot_oplog(\n"
    "  bucket INTEGER NOT NULL,\n"
    "  op_id INTEGER NOT NULL,\n"
    "  row_type TEXT,\n"
    "  row_id TEXT,\n"
    "  key TEXT,\n"
    "  data TEXT,\n"
    "  hash INTEGER NOT NULL) STRICT;",
    "CREATE INDEX ot_oplog_row ON ot_oplog (row_type, row_id);",
    "CREATE INDEX ot_oplog_opid ON ot_oplog (bucket, op_id);",
    "CREATE INDEX ot_oplog_key ON ot_oplog (bucket, key);",
    "CREATE TABLE ot_updated_rows(\n"
    "  row_type TEXT,\n"
    "  row_id TEXT,\n"
    "  PRIMARY KEY(row_type, row_id)) STRICT, WITHOUT ROWID;",
    "INSERT INTO ot_buckets(name, last_applied_op, last_op, target_op, add_checksum, op_checksum, pending_delete)\n"
    "SELECT name, last_applied_op, last_op, target_op, add_checksum, op_checksum, pending_delete FROM ot_buckets_old;",
    "DROP TABLE ot_buckets_old;",
    "INSERT INTO ot_oplog(bucket, op_id, row_type, row_id, key, data, hash)\n"
    "SELECT ot_buckets.id, oplog.op_id, oplog.row_type, oplog.row_id, oplog.key, oplog.data, oplog.hash\n"
    "  FROM ot_oplog_old oplog\n"
    "  JOIN ot_buckets\n"
    "    ON ot_buckets.name = oplog.bucket\n"
    "    WHERE oplog.superseded = 0 AND oplog.op = 3\n"
    "    ORDER BY oplog.bucket, oplog.op_id;",
    "INSERT OR IGNORE INTO ot_updated_rows(row_type, row_id)\n"
    "SELECT row_type, row_id\n"
    " FROM ot_oplog_old oplog\n"
    " WHERE oplog.op != 3;",
    "UPDATE ot_buckets SET add_checksum = 0xffffffff & (add_checksum + (\n"
    "SELECT IFNULL(SUM(oplog.hash), 0)\n"
    "  FROM ot_oplog_old oplog\n"
    "  WHERE oplog.bucket = ot_buckets.name\n"
    "    AND (oplog.superseded = 1 OR oplog.op != 3)\n"
    "));",
    "UPDATE ot_buckets SET op_checksum = 0xffffffff & (op_checksum - (\n"
    "  SELECT IFNULL(SUM(oplog.hash), 0)\n"
    "    FROM ot_oplog_old oplog\n"
    "    WHERE oplog.bucket = ot_buckets.name\n"
    "      AND (oplog.superseded = 1 OR oplog.op != 3)\n"
    "));",
    "DROP TABLE ot_oplog_old;",
    "INSERT INTO ot_migration(id, down_migrations)\n"
    "VALUES(5,\n"
    "  json_array(\n"
    "    -- Drop existing views and triggers if any\n"
    "    json_object('sql', 'SELECT ostrel_drop_view(view.name)\n"
    "  FROM sqlite_master view\n"
    "  WHERE view.type = ''view''\n"
    "    AND view.sql GLOB  ''*-- ostrel-auto-generated'''),\n"
    "\n"
    "    json_object('sql', 'ALTER TABLE ot_buckets RENAME TO ot_buckets_5'),\n"
    "    json_object('sql', 'ALTER TABLE ot_oplog RENAME TO ot_oplog_5'),\n"
    "    json_object('sql', 'CREATE TABLE ot_buckets(\n"
    "  name TEXT PRIMARY KEY,\n"
    "  last_applied_op INTEGER NOT NULL DEFAULT 0,\n"
    "  last_op INTEGER NOT NULL DEFAULT 0,\n"
    "  target_op INTEGER NOT NULL DEFAULT 0,\n"
    "  add_checksum INTEGER NOT NULL DEFAULT 0,\n"
    "  pending_delete INTEGER NOT NULL DEFAULT 0\n"
    ", op_checksum INTEGER NOT NULL DEFAULT 0, remove_operations INTEGER NOT NULL DEFAULT 0)'),\n"
    "    json_object('sql', 'INSERT INTO ot_buckets(name, last_applied_op, last_op, target_op, add_checksum, op_checksum, pending_delete)\n"
    "    SELECT name, last_applied_op, last_op, target_op, add_checksum, op_checksum, pending_delete FROM ot_buckets_5'),\n"
    "    json_object('sql', 'CREATE TABLE ot_oplog(\n"
    "  bucket TEXT NOT NULL,\n"
    "  op_id INTEGER NOT NULL,\n"
    "  op INTEGER NOT NULL,\n"
    "  row_type TEXT,\n"
    "  row_id TEXT,\n"
    "  key TEXT,\n"
    "  data TEXT,\n"
    "  hash INTEGER NOT NULL,\n"
    "  superseded INTEGER NOT NULL)'),\n"
    "    json_object('sql', 'CREATE INDEX ot_oplog_by_row ON ot_oplog (row_type, row_id) WHERE superseded = 0'),\n"
    "    json_object('sql', 'CREATE INDEX ot_oplog_by_opid ON ot_oplog (bucket, op_id)'),\n"
    "    json_object('sql', 'CREATE INDEX ot_oplog_by_key ON ot_oplog (bucket, key) WHERE superseded = 0'),\n"
    "    json_object('sql', 'INSERT INTO ot_oplog(bucket, op_id, op, row_type, row_id, key, data, hash, superseded)\n"
    "    SELECT ot_buckets_5.name, oplog.op_id, 3, oplog.row_type, oplog.row_id, oplog.key, oplog.data, oplog.hash, 0\n"
    "    FROM ot_oplog_5 oplog\n"
    "    JOIN ot_buckets_5\n"
    "        ON ot_buckets_5.id = oplog.bucket'),\n"
    "    json_object('sql', 'DROP TABLE ot_oplog_5'),\n"
    "    json_object('sql', 'DROP TABLE ot_buckets_5'),\n"
    "    json_object('sql', 'INSERT INTO ot_oplog(bucket, op_id, op, row_type, row_id, hash, superseded)\n"
    "    SELECT ''$local'', 1, 4, r.row_type, r.row_id, 0, 0\n"
    "    FROM ot_updated_rows r'),\n"
    "    json_object('sql', 'INSERT OR REPLACE INTO ot_buckets(name, pending_delete, last_op, target_op) VALUES(''$local'', 1, 0, 9223372036854775807)'),\n"
    "    json_object('sql', 'DROP TABLE ot_updated_rows'),\n"
    "\n"
    "    json_object('sql', 'DELETE FROM ot_migration WHERE id >= 5')\n"
    "  ));",
};
// Step 6: recorded after the orphaned local rows are marked (see run_up_step).
constexpr const char* kStep6[] = {
    "INSERT INTO ot_migration(id, down_migrations)\n"
    "VALUES(6,\n"
    "json_array(\n"
    "  json_object('sql', 'DELETE FROM ot_migration WHERE id >= 6')\n"
    "));",
};
// Step 8: the priority becomes the primary key of ot_sync_state, keeping the latest time per priority.
constexpr const char* kStep8[] = {
    "ALTER TABLE ot_sync_state RENAME TO ot_sync_state_old;",
    "CREATE TABLE ot_sync_state (\n"
    "  priority INTEGER NOT NULL PRIMARY KEY,\n"
    "  last_synced_at TEXT NOT NULL\n"
    ") STRICT;",
    "INSERT INTO ot_sync_state (priority, last_synced_at)\n"
    "  SELECT priority, MAX(last_synced_at) FROM ot_sync_state_old GROUP BY priority;",
    "DROP TABLE ot_sync_state_old;",
    "INSERT INTO ot_migration(id, down_migrations) VALUES(8, json_array(\n"
    "json_object('sql', 'ALTER TABLE ot_sync_state RENAME TO ot_sync_state_new'),\n"
    "json_object('sql', 'CREATE TABLE ot_sync_state (\n"
    "  priority INTEGER NOT NULL,\n"
    "  last_synced_at TEXT NOT NULL\n"
    ") STRICT'),\n"
    "json_object('sql', 'INSERT INTO ot_sync_state SELECT * FROM ot_sync_state_new'),\n"
    "json_object('sql', 'DROP TABLE ot_sync_state_new'),\n"
    "json_object('sql', 'DELETE FROM ot_migration WHERE id >= 8')\n"
    "));",
};
// Step 9: the operation counters of download progress.
constexpr const char* kStep9[] = {
    "ALTER TABLE ot_buckets ADD COLUMN count_at_last INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE ot_buckets ADD COLUMN count_since_last INTEGER NOT NULL DEFAULT 0;",
    "INSERT INTO ot_migration(id, down_migrations) VALUES(9, json_array(\n"
    "json_object('sql', 'ALTER TABLE ot_buckets DROP COLUMN count_at_last'),\n"
    "json_object('sql', 'ALTER TABLE ot_buckets DROP COLUMN count_since_last'),\n"
    "json_object('sql', 'DELETE FROM ot_migration WHERE id >= 9')\n"
    "));",
};
// Step 10: a version whose down step drops every generated view.
constexpr const char* kStep10[] = {
    "INSERT INTO ot_migration(id, down_migrations) VALUES (10, json_array(\n"
    "  json_object('sql', 'SELECT ostrel_drop_view(view.name)\n"
    "  FROM sqlite_master view\n"
    "  WHERE view.type = ''view''\n"
    "    AND view.sql GLOB  ''*-- ostrel-auto-generated'''),\n"
    "  json_object('sql', 'DELETE FROM ot_migration WHERE id >= 10')\n"
    "));",
};
// Step 11: stream subscriptions.
constexpr const char* kStep11[] = {
    "CREATE TABLE ot_stream_subscriptions (\n"
    "  id INTEGER NOT NULL PRIMARY KEY,\n"
    "  stream_name TEXT NOT NULL,\n"
    "  active INTEGER NOT NULL DEFAULT FALSE,\n"
    "  is_default INTEGER NOT NULL DEFAULT FALSE,\n"
    "  local_priority INTEGER,\n"
    "  local_params TEXT NOT NULL DEFAULT 'null',\n"
    "  ttl INTEGER,\n"
    "  expires_at INTEGER,\n"
    "  last_synced_at INTEGER,\n"
    "  UNIQUE (stream_name, local_params)\n"
    ") STRICT;",
    "INSERT INTO ot_migration(id, down_migrations) VALUES(11, json_array(\n"
    "json_object('sql', 'DROP TABLE ot_stream_subscriptions'),\n"
    "json_object('sql', 'DELETE FROM ot_migration WHERE id >= 11')\n"
    "));",
};
// Step 12: the downloaded size per bucket.
constexpr const char* kStep12[] = {
    "ALTER TABLE ot_buckets ADD COLUMN downloaded_size INTEGER NOT NULL DEFAULT 0;",
    "INSERT INTO ot_migration(id, down_migrations) VALUES(12, json_array(\n"
    "json_object('sql', 'ALTER TABLE ot_buckets DROP COLUMN downloaded_size'),\n"
    "json_object('sql', 'DELETE FROM ot_migration WHERE id >= 12')\n"
    "));",
};
// Step 13: stored times become integer microseconds since the Unix epoch.
constexpr const char* kStep13[] = {
    "UPDATE ot_stream_subscriptions SET expires_at = expires_at * 1000000, last_synced_at = last_synced_at * 1000000;",
    "ALTER TABLE ot_sync_state RENAME TO ot_sync_state_old;",
    "CREATE TABLE ot_sync_state (\n"
    "  priority INTEGER NOT NULL PRIMARY KEY,\n"
    "  last_synced_at INTEGER NOT NULL\n"
    ") STRICT;",
    "INSERT INTO ot_sync_state (priority, last_synced_at)\n"
    "  SELECT priority, unixepoch(last_synced_at) * 1000000 FROM ot_sync_state_old;",
    "DROP TABLE ot_sync_state_old;",
};
// Undoes step 13. Times go back from microseconds to whole seconds by integer division, so 5500000
// becomes 5 and the fraction is lost; a NULL time stays NULL. The sync times also become text
// again through datetime(). The current table is renamed first because its replacement takes the
// same name, and its rows must be copied before it is dropped. The final DELETE leaves only
// versions below 13 in ot_migration.
constexpr const char* kStep13Down[] = {
    "UPDATE ot_stream_subscriptions SET expires_at = expires_at / 1000000, last_synced_at = last_synced_at / 1000000",
    "ALTER TABLE ot_sync_state RENAME TO ot_sync_state_new",
    "CREATE TABLE ot_sync_state (\n"
    "  priority INTEGER NOT NULL PRIMARY KEY,\n"
    "  last_synced_at TEXT NOT NULL\n"
    ") STRICT;",
    "INSERT INTO ot_sync_state (priority, last_synced_at) SELECT priority, datetime(last_synced_at / 1000000, 'unixepoch') FROM ot_sync_state_new",
    "DROP TABLE ot_sync_state_new",
    "DELETE FROM ot_migration WHERE id >= 13",
};
// Step 14: the '$local' pseudo-bucket moves into ot_kv, and target_op goes.
constexpr const char* kStep14[] = {
    "DELETE FROM ot_kv\n"
    " WHERE key IN (\n"
    "   'last_applied_checkpoint_request_id',\n"
    "   'last_seen_checkpoint_request_id',\n"
    "   'target_checkpoint_request_id'\n"
    " );",
    "INSERT INTO ot_kv(key, value)\n"
    "SELECT 'last_applied_checkpoint_request_id', last_applied_op\n"
    "  FROM ot_buckets\n"
    " WHERE name = '$local'\n"
    "   AND last_applied_op > 0;",
    "INSERT INTO ot_kv(key, value)\n"
    "SELECT 'last_seen_checkpoint_request_id', last_op\n"
    "  FROM ot_buckets\n"
    " WHERE name = '$local'\n"
    "   AND last_op > 0;",
    "INSERT INTO ot_kv(key, value)\n"
    "SELECT 'target_checkpoint_request_id', target_op\n"
    "  FROM ot_buckets\n"
    " WHERE name = '$local'\n"
    "   AND target_op > 0;",
    "DELETE FROM ot_buckets WHERE name = '$local';",
    "ALTER TABLE ot_buckets DROP COLUMN target_op;",
};
// Rebuilds ot_buckets with target_op. The index is dropped early because it follows the renamed
// table and would keep its name taken. Ids are copied because ot_oplog refers to buckets by id.
// The columns of steps 9 and 12 are added before the copy that fills them, and target_op is left
// at 0 for copied buckets. The '$local' row returns only if ot_kv holds a target request id; a
// missing seen or applied id becomes 0. Its ON CONFLICT clause needs the unique index on name, so
// that index must exist by then.
constexpr const char* kStep14Down[] = {
    "ALTER TABLE ot_buckets RENAME TO ot_buckets_14",
    "DROP INDEX ot_buckets_name",
    "CREATE TABLE ot_buckets(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  last_applied_op INTEGER NOT NULL DEFAULT 0,\n"
    "  last_op INTEGER NOT NULL DEFAULT 0,\n"
    "  target_op INTEGER NOT NULL DEFAULT 0,\n"
    "  add_checksum INTEGER NOT NULL DEFAULT 0,\n"
    "  op_checksum INTEGER NOT NULL DEFAULT 0,\n"
    "  pending_delete INTEGER NOT NULL DEFAULT 0\n"
    ") STRICT",
    "CREATE UNIQUE INDEX ot_buckets_name ON ot_buckets (name)",
    "ALTER TABLE ot_buckets ADD COLUMN count_at_last INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE ot_buckets ADD COLUMN count_since_last INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE ot_buckets ADD COLUMN downloaded_size INTEGER NOT NULL DEFAULT 0",
    "INSERT INTO ot_buckets(\n"
    "  id,\n"
    "  name,\n"
    "  last_applied_op,\n"
    "  last_op,\n"
    "  add_checksum,\n"
    "  op_checksum,\n"
    "  pending_delete,\n"
    "  count_at_last,\n"
    "  count_since_last,\n"
    "  downloaded_size\n"
    ")\n"
    "SELECT\n"
    "  id,\n"
    "  name,\n"
    "  last_applied_op,\n"
    "  last_op,\n"
    "  add_checksum,\n"
    "  op_checksum,\n"
    "  pending_delete,\n"
    "  count_at_last,\n"
    "  count_since_last,\n"
    "  downloaded_size\n"
    "FROM ot_buckets_14",
    "DROP TABLE ot_buckets_14",
    "INSERT INTO ot_buckets(name, pending_delete, last_op, last_applied_op, target_op)\n"
    "SELECT '$local', 1, seen, applied, target\n"
    "  FROM (\n"
    "    SELECT\n"
    "      IFNULL((SELECT CAST(value AS INTEGER) FROM ot_kv WHERE key = 'last_seen_checkpoint_request_id'), 0) AS seen,\n"
    "      IFNULL((SELECT CAST(value AS INTEGER) FROM ot_kv WHERE key = 'last_applied_checkpoint_request_id'), 0) AS applied,\n"
    "      (SELECT CAST(value AS INTEGER) FROM ot_kv WHERE key = 'target_checkpoint_request_id') AS target\n"
    "  )\n"
    " WHERE EXISTS (\n"
    "    SELECT 1 FROM ot_kv WHERE key = 'target_checkpoint_request_id'\n"
    " )\n"
    "ON CONFLICT(name) DO UPDATE SET\n"
    "  pending_delete = excluded.pending_delete,\n"
    "  last_op = excluded.last_op,\n"
    "  last_applied_op = excluded.last_applied_op,\n"
    "  target_op = excluded.target_op",
    "DELETE FROM ot_migration WHERE id >= 14",
};

// The priority of the legacy last-sync row of step 7, written into its SQL as decimal text.
constexpr const char* kLegacySyncPriority = "2147483647";

// Runs the list in order and returns the first error, leaving the rest unrun. No transaction is
// opened here, so undoing the statements that already ran is up to whoever holds one. The lists
// that record their own version insert the ot_migration row last, so a failure earlier in the list
// never leaves the step marked as done. Keep that row last when editing a list.
CoreResult<void> run_statements(sqlite3* db, std::span<const char* const> statements) {
  for (const char* sql : statements) {
    QUORVEL_TRY(check_rc(db, exec_batch(db, sql)));
  }
  return {};
}

// For SQL composed at run time. The array holds a pointer into the caller's string, which outlives
// the call.
CoreResult<void> run_statement(sqlite3* db, const std::string& sql) {
  const char* statements[] = {sql.c_str()};
  return run_statements(db, statements);
}

// Steps 13 and 14 store their down statements as [{"sql":"..."},...], through a bound insert.
CoreResult<void> store_down_statements(sqlite3* db, int version, std::span<const char* const> statements) {
  // The writer escapes the line breaks inside the statements, so multi-line SQL survives as a JSON
  // string. Each object holds only an sql member, the same shape that steps 3 to 12 store, and the
  // array order is the order in which the statements have to be run to undo the step.
  json::Writer w;
  w.begin_array();
  for (const char* sql : statements) w.begin_object().key("sql").string(sql).end_object();
  w.end_array();
  // Binding the JSON keeps the single quotes of the down statements, such as those around
  // 'unixepoch' or '$local', from ending an SQL literal. The lists that embed their down
  // statements in json_object calls have to double such quotes instead.
  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(db, prepare(db, "INSERT INTO ot_migration(id, down_migrations) VALUES (?, ?)")));
  sqlite3_bind_int64(stmt.get(), 1, version);
  bind_text(stmt.get(), 2, w.str());
  // This insert is what records the version. The callers reach it only after the step's own
  // statements have succeeded, so the order of the two calls matters.
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  return {};
}

// Before step 5 rebuilds the bucket and oplog tables, every generated view is re-created without
// its triggers; the next schema replacement puts them back.
CoreResult<void> drop_generated_view_triggers(sqlite3* db) {
  // The views are all read before the first one is re-created, so the loop does not change the
  // schema while it is still being queried.
  QUORVEL_TRY_ASSIGN(auto views, read_generated_views(db));
  for (GeneratedView& view : views) {
    // Emptying the three trigger texts is what leaves the triggers out. The rest of the view is
    // handed back as it was read.
    view.delete_sql.clear();
    view.insert_sql.clear();
    view.update_sql.clear();
    // A view that cannot be re-created ends step 5 here, before any bucket or oplog table has been
    // renamed.
    QUORVEL_TRY(create_generated_view(db, view));
  }
  return {};
}

}  // namespace

// Applies one step and records its version in ot_migration. The caller has to create ot_migration
// beforehand, since step 1 already inserts into it and no step creates it, and has to run the
// steps in ascending order, because each builds on the tables as the earlier ones left them.
// version_before is the version the database had when the whole run began, with 0 for a new one;
// only step 6 looks at it.
CoreResult<void> run_up_step(sqlite3* db, int step, int version_before) {
  switch (step) {
    // These tables must keep their version 1 shape even though later versions differ. Step 4 adds
    // op_checksum to ot_buckets and would fail if the column were already there, and step 5 reads
    // the op and superseded columns of this oplog to decide which operations to keep.
    case 1: return run_statements(db, kStep1);
    // The counter table gets its single row here, with no current transaction and 1 as the next
    // id. Changes already queued in ot_crud keep a NULL tx_id, as the new column has no default.
    case 2: return run_statements(db, kStep2);
    // The client id is drawn once, by the uuid() function that the extension itself registers, so
    // that function must be available on the connection before this step runs. The down list drops
    // ot_kv with the id in it, so undoing and repeating the step gives the database a new client
    // id.
    case 3: return run_statements(db, kStep3);
    // The mask keeps the sum within 32 bits: hashes 4294967295 and 2 add up to 4294967297, which
    // is stored as 1. A bucket without operations gets 0 through IFNULL. The sum covers superseded
    // operations too, and that is why step 5 has to subtract them again.
    case 4: return run_statements(db, kStep4);
    // Moving dropped hashes between the two checksums keeps their total: with add_checksum 10,
    // op_checksum 30 and dropped hashes of 20, they become 30 and 10. The new buckets are filled
    // first because the oplog copy joins on them for the integer id, and the old oplog goes last
    // because both checksum updates read it. The new indexes have names of their own, as the old
    // ones still exist at that point. On a downgrade the marked rows become op 4 entries of
    // '$local', which this step turns into marks again.
    case 5: QUORVEL_TRY(drop_generated_view_triggers(db)); return run_statements(db, kStep5);
    case 6:
      // Only a database that held engine tables before this run can have orphaned rows.
      if (version_before != 0) {
        // This needs ot_updated_rows and the rebuilt oplog, both of which step 5 provides. It runs
        // before version 6 is recorded, so a failed repair is not taken for a finished one.
        QUORVEL_TRY(fix_orphan_rows(db));
      }
      return run_statements(db, kStep6);
    case 7: {
      // The same number goes into the insert and into the stored down statement, so the downgrade
      // finds exactly the row that the upgrade wrote.
      const std::string p = kLegacySyncPriority;
      QUORVEL_TRY(run_statement(db,
                                "CREATE TABLE ot_sync_state (\n  priority INTEGER NOT NULL,\n  "
                                "last_synced_at TEXT NOT NULL\n) STRICT;"));
      // Without a stored last_synced_at the SELECT yields no row and the table stays empty, and OR
      // IGNORE skips a NULL value that the NOT NULL column would refuse. The ot_kv entry itself is
      // left in place, so the down statement uses INSERT OR REPLACE to write over it.
      QUORVEL_TRY(
          run_statement(db, std::string("INSERT OR IGNORE INTO ot_sync_state (priority, last_synced_at)\n  SELECT ") +
                                p + ", value from ot_kv where key = 'last_synced_at';"));
      // The doubled quotes become single ones in the stored statement, because the whole text is
      // an SQL literal inside json_object. The down list copies the time back to ot_kv before it
      // drops ot_sync_state, which is the only place holding newer times.
      return run_statement(
          db,
          std::string(
              "INSERT INTO ot_migration(id, down_migrations)\nVALUES(7,\njson_array(\njson_object('sql', 'INSERT OR REPLACE INTO ot_kv(key, value) SELECT ''last_synced_at'', last_synced_at FROM ot_sync_state WHERE priority = ") +
              p +
              "'),\njson_object('sql', 'DROP TABLE ot_sync_state'),\njson_object('sql', 'DELETE FROM ot_migration WHERE id >= 7')\n));");
    }
    // Step 7 created the table without a key, so a priority may occur in several rows. Grouping
    // reduces them to one each, without which the new primary key would reject the copy. MAX
    // compares the times as text, so it relies on a format that sorts in time order.
    case 8: return run_statements(db, kStep8);
    // SQLite accepts a NOT NULL column in ALTER TABLE only with a default that is not NULL, so
    // existing buckets start with both counters at 0.
    case 9: return run_statements(db, kStep9);
    // No table changes on the way up; the step exists for its down list. That list recognises
    // generated views by the marker comment at the very end of their SQL, so a view text with
    // anything after the marker would not be dropped.
    case 10: return run_statements(db, kStep10);
    // The default for local_params is the text 'null' and not an SQL NULL. A UNIQUE constraint
    // treats NULLs as different from each other, so with real NULLs the same stream could be
    // entered many times without parameters; with the text it can be entered once.
    case 11: return run_statements(db, kStep11);
    // The down list of step 14 rebuilds ot_buckets and adds this column and those of step 9 by
    // hand, so their definitions have to stay the same in both places.
    case 12: return run_statements(db, kStep12);
    // Seconds become microseconds, so 5 turns into 5000000, and NULL expiry or sync times stay
    // NULL. The text times go through unixepoch(), which gives NULL for a text it cannot read; the
    // NOT NULL column then refuses the row and the step fails.
    case 13: QUORVEL_TRY(run_statements(db, kStep13)); return store_down_statements(db, 13, kStep13Down);
    // The three keys are deleted first because a downgrade leaves them in ot_kv, where they would
    // collide with the plain inserts. Only values above 0 are copied: a '$local' row with last_op
    // 7, last_applied_op 0 and target_op 9 gives a seen id of 7 and a target of 9 but no applied
    // id. The row and the target_op column can go only after these reads.
    case 14: QUORVEL_TRY(run_statements(db, kStep14)); return store_down_statements(db, 14, kStep14Down);
    // A number outside 1 to 14 succeeds without doing or recording anything, so a new version
    // needs its own case here as well as its statements.
    default: return {};
  }
}

}  // namespace ostrel::core
