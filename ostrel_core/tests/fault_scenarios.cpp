/*
 * Builds the table of database operations that the fault loop breaks call by call. The upper half
 * turns small operation lists into sync lines in JSON and wraps them as SQL calls, with checksums
 * and counts that are computed or written to agree with those lists. The two database builders
 * chain such calls into setup scripts, and make_scenarios combines a setup, the statements that
 * lead up to an operation, the operation itself, what precedes a retry, and a query with the rows
 * it must return. Editing an operation list therefore changes checkpoint targets and expected rows
 * together, but the hand-written counts, ids and row lists must be kept in step. The finished list
 * is built once and shared by the test cases, which address it by index.
 */
#include "fault_scenarios.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "fault_harness.hpp"
#include "json/writer.hpp"

namespace ostrel::core::testing {
namespace {

// ---- Sync lines --------------------------------------------------------------------------------

struct Op {
  // Sent as a decimal string in the JSON line. Ids rise through both sessions, 1 to 7 and then 8
  // to 17, so the checkpoints can name 7 and 17 as their last operations.
  int op_id;
  const char* op;  // PUT or REMOVE
  const char* type;
  const char* id;
  // Unsigned and 32 bits wide, so that values near 4294967295 fit and additions wrap the way the
  // bucket totals do.
  std::uint32_t checksum;
  const char* data;  // PUT only
};

// Two sync sessions over two buckets. The first one is applied while the database is built; the
// second replaces, removes and adds rows of a synced table, the raw table and an undeclared type,
// with checksums that wrap at 32 bits.
const std::vector<Op> kFirstA = {
    {1, "PUT", "items", "i1", 11, R"({"name":"tea","qty":1})"},
    {2, "PUT", "items", "i2", 12, R"({"name":"milk","qty":2})"},
    {3, "PUT", "counters", "c1", 13, R"({"n":1,"label":"one"})"},
    {4, "PUT", "items", "i3", 14, R"({"name":"jam","qty":3})"},
};
// The checksums 15 + 16 + 4294967295 pass 2^32 and leave 30, so this bucket's total already wraps
// in the first session. The notes row has no table in kSchema and waits in ot_untyped.
const std::vector<Op> kFirstB = {
    {5, "PUT", "legacy", "l1", 15, R"({"text":"old"})"},
    {6, "PUT", "notes", "n1", 16, R"({"text":"waiting"})"},
    {7, "PUT", "items", "i4", 4294967295u, R"({"name":"bread","qty":4})"},
};
// Operation 8 replaces the i1 of operation 1, and 9 and 10 remove rows of the first session.
// Operation 13 carries 2^53 + 1, which a double cannot hold, so the counter arrives intact only if
// it stays an integer all the way. The six checksums wrap to 109.
const std::vector<Op> kSecondA = {
    {8, "PUT", "items", "i1", 21, R"({"name":"tea","qty":5})"},
    {9, "REMOVE", "items", "i2", 22, nullptr},
    {10, "REMOVE", "counters", "c1", 23, nullptr},
    {11, "PUT", "counters", "c2", 24, R"({"n":3,"label":"three"})"},
    {12, "PUT", "items", "i5", 4294967290u, R"({"name":"salt","qty":9})"},
    {13, "PUT", "counters", "c3", 25, R"({"n":9007199254740993,"label":"big"})"},
};
// Operation 14 removes i4, the row with the largest checksum, and 16 removes a row that lives only
// in ot_untyped. The l2 row joins l1 rather than replacing it, so legacy ends with two rows.
const std::vector<Op> kSecondB = {
    {14, "REMOVE", "items", "i4", 26, nullptr},
    {15, "PUT", "notes", "n2", 27, R"({"text":"more"})"},
    {16, "REMOVE", "notes", "n1", 28, nullptr},
    {17, "PUT", "legacy", "l2", 29, R"({"text":"new"})"},
};

// Adds the checksums of all the lists given, modulo 2^32, since unsigned arithmetic wraps by
// definition. For bucket a, the first list gives 50 and both lists together give 50 + 109 = 159.
std::uint32_t sum(std::initializer_list<const std::vector<Op>*> lists) {
  std::uint32_t total = 0;
  for (const auto* ops : lists) {
    for (const Op& op : *ops) total += op.checksum;
  }
  return total;
}

std::string sql_text(std::string_view text) { return sql_quoted(text, '\''); }

// Only the payload is quoted; op goes between the quotes as it stands, so it must be a plain word
// without an apostrophe.
std::string control(const char* op, const std::string& payload) {
  return std::string("SELECT ostrel_control('") + op + "', " + sql_text(payload) + ")";
}

// One line carries operations of a single bucket, in the form
// {"data":{"bucket":"a","data":[{"op_id":"1","op":"PUT",...}]}}. Operations keep the order of the
// list.
std::string data_line(const char* bucket, const std::vector<Op>& ops) {
  json::Writer w;
  w.begin_object().key("data").begin_object().key("bucket").string(bucket).key("data");
  w.begin_array();
  for (const Op& op : ops) {
    w.begin_object()
        .key("op_id")
        .string(std::to_string(op.op_id))
        .key("op")
        .string(op.op)
        .key("object_type")
        .string(op.type)
        .key("object_id")
        .string(op.id)
        .key("checksum")
        .unsigned_integer(op.checksum);
    // The row content is written as a JSON string holding JSON text, not as a nested object. A
    // REMOVE leaves the key out altogether instead of sending null.
    if (op.data != nullptr) w.key("data").string(op.data);
    w.end_object();
  }
  w.end_array().end_object().end_object();
  return control("line_text", w.str());
}

// What a checkpoint claims of one bucket. Both the checksum and the count cover the bucket's
// operations from its beginning, not just those of the latest session.
struct BucketTarget {
  const char* name;
  std::uint32_t checksum;
  int count;
};

// The caller supplies the totals; nothing here checks them against the operations. The first
// checkpoint reads
// {"checkpoint":{"last_op_id":"7","buckets":[{"bucket":"a","checksum":50,"count":4},...]}}.
std::string checkpoint_line(int last_op, std::initializer_list<BucketTarget> buckets) {
  json::Writer w;
  w.begin_object().key("checkpoint").begin_object();
  w.key("last_op_id").string(std::to_string(last_op)).key("buckets").begin_array();
  for (const BucketTarget& b : buckets) {
    w.begin_object()
        .key("bucket")
        .string(b.name)
        .key("checksum")
        .unsigned_integer(b.checksum)
        .key("count")
        .integer(b.count)
        .end_object();
  }
  w.end_array().end_object().end_object();
  return control("line_text", w.str());
}

// Leaves notes undeclared, so that kNewSchema has rows to take out of ot_untyped, and declares
// legacy, which kNewSchema drops. The raw table counters is only named here; synced_database
// creates it.
const char* const kSchema =
    R"({"tables":[)"
    R"({"name":"items","columns":[{"name":"name","type":"TEXT"},{"name":"qty","type":"INTEGER"}],)"
    R"("indexes":[{"name":"by_name","columns":[{"name":"name","ascending":true,"type":"TEXT"}]}]},)"
    R"({"name":"legacy","columns":[{"name":"text","type":"TEXT"}]},)"
    R"({"name":"receipts","insert_only":true,"columns":[{"name":"text","type":"TEXT"}]}],)"
    R"("raw_tables":[{"name":"counters","table_name":"counters"}]})";

// Another table's rows come out of ot_untyped, a dropped table's go into it; an index is replaced,
// a local-only table and a view with every trigger option are added.
const char* const kNewSchema =
    R"({"tables":[)"
    R"({"name":"items","columns":[{"name":"name","type":"TEXT"},{"name":"qty","type":"INTEGER"},)"
    R"({"name":"price","type":"REAL"}],)"
    R"("indexes":[{"name":"by_qty",)"
    R"("columns":[{"name":"qty","ascending":false,"type":"INTEGER"}]}]},)"
    R"({"name":"notes","columns":[{"name":"text","type":"TEXT"}],)"
    R"("indexes":[{"name":"by_text","columns":[{"name":"text","ascending":true,"type":"TEXT"}]}]},)"
    R"({"name":"drafts","local_only":true,"columns":[{"name":"body","type":"TEXT"}]},)"
    R"({"name":"audit","view_name":"audit_view","include_metadata":true,"include_old":true,)"
    R"("include_old_only_when_changed":true,"ignore_empty_update":true,)"
    R"("columns":[{"name":"a","type":"TEXT"}]},)"
    R"({"name":"receipts","insert_only":true,"columns":[{"name":"text","type":"TEXT"}]}],)"
    R"("raw_tables":[{"name":"counters","table_name":"counters"}]})";

std::string start() { return control("start", std::string(R"({"schema":)") + kSchema + "}"); }

// With an explicit transaction, a failure in the middle statement stops the run before COMMIT, and
// the harness can roll back and compare with the state before. The COMMIT belongs to the operation
// too, so faults reach its writes and syncs.
std::vector<std::string> in_transaction(const std::string& sql) { return {"BEGIN", sql, "COMMIT"}; }

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::string first_checkpoint() { return checkpoint_line(7, {{"a", sum({&kFirstA}), 4}, {"b", sum({&kFirstB}), 3}}); }
// Totals run over both sessions: bucket a has 4 + 6 operations and checksum 159, bucket b has 3 +
// 4 operations and 30 + 110 = 140.
std::string second_checkpoint() {
  return checkpoint_line(17, {{"a", sum({&kFirstA, &kSecondA}), 10}, {"b", sum({&kFirstB, &kSecondB}), 7}});
}
const std::string kComplete = control("line_text", R"({"checkpoint_complete":{}})");

// Engine tables at the current version, the schema, and the first session applied.
std::vector<std::string> synced_database() {
  // The client id is set to a fixed value after ostrel_init. Each sync line is committed by
  // itself, in protocol order: start, checkpoint, the data of both buckets, complete, stop. The
  // first session must be complete here, because the scenarios expect its rows in the tables and
  // not only in the oplog.
  return joined({
      {"BEGIN", "SELECT ostrel_init()", "UPDATE ot_kv SET value = 'client-1' WHERE key = 'client_id'",
       "SELECT ostrel_replace_schema(" + sql_text(kSchema) + ")",
       "CREATE TABLE counters(id TEXT PRIMARY KEY, n INTEGER, label TEXT)", "COMMIT"},
      in_transaction(start()),
      in_transaction(first_checkpoint()),
      in_transaction(data_line("a", kFirstA)),
      in_transaction(data_line("b", kFirstB)),
      in_transaction(kComplete),
      in_transaction(control("stop", "")),
  });
}

// A database written by a build of version 4: buckets by name, superseded and REMOVE operations
// still in the oplog (the stored operation checksum counts them all), a generated view with its
// triggers, a local row no operation backs, the last sync time in ot_kv.
std::vector<std::string> version_4_database() {
  // Bucket b stores op_checksum 23 = 5 + 7 + 11, one hash for each of its three operations, and an
  // add_checksum one short of 2^32, so its total wraps to 22. Bucket c has no operations, and row
  // r9 has none behind it.
  return {
      "BEGIN",
      "SELECT ostrel_test_migration(4)",
      "INSERT INTO ot_buckets(name, last_applied_op, last_op, add_checksum, op_checksum) "
      "VALUES ('b', 1, 4, 4294967295, 23), ('c', 0, 2, 0, 0)",
      "INSERT INTO ot_oplog(bucket, op_id, op, row_type, row_id, key, data, hash, superseded) "
      "VALUES ('b', 1, 3, 'items', 'r1', 'k1', '{\"a\":1}', 5, 0), "
      "('b', 2, 3, 'items', 'r2', 'k2', '{\"a\":2}', 7, 1), "
      "('b', 3, 4, 'items', 'r3', 'k3', NULL, 11, 0)",
      "CREATE TABLE ot_data__items(id TEXT PRIMARY KEY, data TEXT)",
      "INSERT INTO ot_data__items VALUES ('r1', '{\"a\":1}'), ('r9', '{\"a\":9}')",
      "CREATE VIEW items AS SELECT id, data FROM ot_data__items -- ostrel-auto-generated\n",
      "CREATE TRIGGER ot_view_insert_items INSTEAD OF INSERT ON items BEGIN SELECT 1; END",
      "CREATE TRIGGER ot_view_delete_items INSTEAD OF DELETE ON items BEGIN SELECT 1; END",
      "INSERT INTO ot_kv VALUES ('last_synced_at', '2024-01-02 03:04:05')",
      "COMMIT",
  };
}

// Compares the sum of the two stored checksums, so an operation's hash may sit in either column.
// The mask is needed because SQLite adds in 64 bits, where the sum can pass 2^32.
const char* const kBucketSums =
    "SELECT name, (add_checksum + op_checksum) & 0xffffffff, last_op, count_since_last "
    "FROM ot_buckets ORDER BY name";

std::vector<std::string> bucket_row(const char* name, std::uint32_t total, int last_op, int since_last) {
  return {name, std::to_string(total), std::to_string(last_op), std::to_string(since_last)};
}

std::vector<Scenario> make_scenarios() {
  // Opens a session against the second checkpoint. It serves as the lead-up to an operation and
  // again before a retry, where the sync has to be started anew before the line is sent.
  const std::vector<std::string> new_iteration = joined({in_transaction(start()), in_transaction(second_checkpoint())});
  std::vector<Scenario> out;
  // The values are positional: name, setup, prelude, operation, retry, effect query, effect. The
  // setup is built once per test case, while the prelude runs on each fresh copy before faults are
  // armed. Here bucket a moves to total 159 with last operation 13 and 6 operations since the last
  // checkpoint, while b keeps its 30.
  out.push_back(Scenario{
      "data_line",
      synced_database(),
      new_iteration,
      in_transaction(data_line("a", kSecondA)),
      new_iteration,
      kBucketSums,
      {bucket_row("a", sum({&kFirstA, &kSecondA}), 13, 6), bucket_row("b", sum({&kFirstB}), 7, 0)},
  });
  // A new checkpoint that no longer names bucket b: b goes with its operations, and the rows they
  // wrote wait for the next apply.
  out.push_back(Scenario{
      "checkpoint_line",
      synced_database(),
      in_transaction(start()),
      in_transaction(checkpoint_line(17, {{"a", sum({&kFirstA, &kSecondA}), 10}})),
      in_transaction(start()),
      "SELECT 'bucket', name, count_at_last FROM ot_buckets UNION ALL "
      "SELECT 'updated', row_type, row_id FROM ot_updated_rows UNION ALL "
      "SELECT 'operations', count(*), NULL FROM ot_oplog ORDER BY 1, 2",
      {{"bucket", "a", "4"},
       {"operations", "4", "NULL"},
       {"updated", "items", "i4"},
       {"updated", "legacy", "l1"},
       {"updated", "notes", "n1"}},
  });
  // The data lines are committed in the prelude, so a retry repeats only the start and the
  // checkpoint. The effect shows both sessions merged: i2, i4, c1 and n1 are gone, i3 and l1
  // survive from the first, and no row is left pending in ot_updated_rows.
  out.push_back(Scenario{
      "checkpoint_complete",
      synced_database(),
      joined({new_iteration, in_transaction(data_line("a", kSecondA)), in_transaction(data_line("b", kSecondB))}),
      in_transaction(kComplete),
      new_iteration,
      "SELECT 'item', id, data FROM ot_data__items UNION ALL "
      "SELECT 'legacy', id, data FROM ot_data__legacy UNION ALL "
      "SELECT 'counter', id, n || ' ' || label FROM counters UNION ALL "
      "SELECT 'untyped', type || '/' || id, data FROM ot_untyped UNION ALL "
      "SELECT 'pending', row_type, row_id FROM ot_updated_rows ORDER BY 1, 2",
      {{"counter", "c2", "3 three"},
       {"counter", "c3", "9007199254740993 big"},
       {"item", "i1", R"({"name":"tea","qty":5})"},
       {"item", "i3", R"({"name":"jam","qty":3})"},
       {"item", "i5", R"({"name":"salt","qty":9})"},
       {"legacy", "l1", R"({"text":"old"})"},
       {"legacy", "l2", R"({"text":"new"})"},
       {"untyped", "notes/n2", R"({"text":"more"})"}},
  });
  // The three writes to items share transaction 1 and mark their rows in ot_updated_rows, the
  // deleted i3 included. The insert into receipts, an insert-only table, adds an upload entry but
  // no updated row. The update of i1 records only the changed column, as a PATCH.
  out.push_back(Scenario{
      "local_writes",
      synced_database(),
      {},
      {"BEGIN", "INSERT INTO items(id, name, qty) VALUES ('i9', 'new', 1)", "UPDATE items SET qty = 7 WHERE id = 'i1'",
       "DELETE FROM items WHERE id = 'i3'", "INSERT INTO receipts(id, text) VALUES ('r1', 'thanks')", "COMMIT"},
      {},
      "SELECT 'crud', id, tx_id, data FROM ot_crud UNION ALL "
      "SELECT 'updated', row_type, row_id, NULL FROM ot_updated_rows UNION ALL "
      "SELECT 'kv', key, value, NULL FROM ot_kv WHERE key != 'client_id' UNION ALL "
      "SELECT 'item', id, data, NULL FROM ot_data__items ORDER BY 1, 2",
      {{"crud", "1", "1", R"({"op":"PUT","id":"i9","type":"items","data":{"name":"new","qty":1}})"},
       {"crud", "2", "1", R"({"op":"PATCH","id":"i1","type":"items","data":{"qty":7}})"},
       {"crud", "3", "1", R"({"op":"DELETE","id":"i3","type":"items"})"},
       // The data form's table numbers the transaction for itself.
       {"crud", "4", "2", R"({"op":"PUT","type":"receipts","id":"r1","data":{"text":"thanks"}})"},
       {"item", "i1", R"({"name":"tea","qty":7})", "NULL"},
       {"item", "i2", R"({"name":"milk","qty":2})", "NULL"},
       {"item", "i4", R"({"name":"bread","qty":4})", "NULL"},
       {"item", "i9", R"({"name":"new","qty":1})", "NULL"},
       {"kv", "target_checkpoint_request_id", "9223372036854775807", "NULL"},
       {"updated", "items", "i1", "NULL"},
       {"updated", "items", "i3", "NULL"},
       {"updated", "items", "i9", "NULL"}},
  });
  // The GLOB pattern picks up both ot_data__ and ot_data_local__ names but not SQLite's automatic
  // indexes, whose names begin with sqlite_. The old by_name index must be absent, n1 must have
  // moved into its new table, and l1 into ot_untyped.
  out.push_back(Scenario{
      "replace_schema",
      synced_database(),
      {},
      in_transaction("SELECT ostrel_replace_schema(" + sql_text(kNewSchema) + ")"),
      {},
      "SELECT type, name FROM sqlite_master WHERE type = 'view' OR name GLOB 'ot_data_*' "
      "UNION ALL SELECT 'untyped', type || '/' || id FROM ot_untyped "
      "UNION ALL SELECT 'note', id FROM ot_data__notes ORDER BY 1, 2",
      {{"index", "ot_data__items__by_qty"},
       {"index", "ot_data__notes__by_text"},
       {"note", "n1"},
       {"table", "ot_data__audit"},
       {"table", "ot_data__items"},
       {"table", "ot_data__notes"},
       {"table", "ot_data__receipts"},
       {"table", "ot_data_local__drafts"},
       {"untyped", "legacy/l1"},
       {"view", "audit_view"},
       {"view", "drafts"},
       {"view", "items"},
       {"view", "notes"},
       {"view", "receipts"}},
  });
  // Starts from a database without tables, so the setup is empty. SQLite itself adds
  // sqlite_sequence once a table uses AUTOINCREMENT. A new engine table or a higher schema version
  // has to be entered here.
  out.push_back(Scenario{
      "init_fresh",
      {},
      {},
      in_transaction("SELECT ostrel_init()"),
      {},
      "SELECT 'version', max(id) FROM ot_migration UNION ALL "
      "SELECT type, name FROM sqlite_master WHERE type = 'table' ORDER BY 1, 2",
      {{"table", "ot_buckets"},
       {"table", "ot_crud"},
       {"table", "ot_kv"},
       {"table", "ot_migration"},
       {"table", "ot_oplog"},
       {"table", "ot_stream_subscriptions"},
       {"table", "ot_sync_state"},
       {"table", "ot_tx"},
       {"table", "ot_untyped"},
       {"table", "ot_updated_rows"},
       {"table", "sqlite_sequence"},
       {"version", "14"}},
  });
  // Only operation 1 stays in the oplog, so op_checksum drops to 5 and the hashes 7 and 11 move to
  // add_checksum: 4294967295 + 7 + 11 wraps to 17. The total stays 22, as before. Rows r3 and r9
  // are marked for the next apply, and the sync time becomes microseconds since 1970.
  out.push_back(Scenario{
      "init_version_4",
      version_4_database(),
      {},
      in_transaction("SELECT ostrel_init()"),
      {},
      "SELECT 'bucket', id || ' ' || name, add_checksum || ' ' || op_checksum FROM ot_buckets "
      "UNION ALL SELECT 'op', bucket || ' ' || op_id, row_id || ' ' || hash FROM ot_oplog "
      "UNION ALL SELECT 'updated', row_type, row_id FROM ot_updated_rows "
      "UNION ALL SELECT 'synced', priority, last_synced_at FROM ot_sync_state "
      "UNION ALL SELECT 'version', max(id), NULL FROM ot_migration ORDER BY 1, 2, 3",
      {{"bucket", "1 b", "17 5"},
       {"bucket", "2 c", "0 0"},
       {"op", "1 1", "r1 5"},
       {"synced", "2147483647", "1704164645000000"},
       {"updated", "items", "r3"},
       {"updated", "items", "r9"},
       {"version", "14", "NULL"}},
  });
  // Goes down to version 4 in the setup and up again in the operation. The totals 50 and 30 must
  // survive the round trip, and the '$local' bucket that the down step brings back must be gone
  // again.
  out.push_back(Scenario{
      "init_down_migrated",
      joined({synced_database(), in_transaction("SELECT ostrel_test_migration(4)")}),
      {},
      in_transaction("SELECT ostrel_init()"),
      {},
      kBucketSums,
      {bucket_row("a", sum({&kFirstA}), 7, 0), bucket_row("b", sum({&kFirstB}), 7, 0)},
  });
  // Reads op_checksum alone, which must hold the whole sums 50 and 30 after the step down. The
  // version comes first in the result because SQLite sorts integers before text.
  out.push_back(Scenario{
      "down_migration",
      synced_database(),
      {},
      in_transaction("SELECT ostrel_test_migration(4)"),
      {},
      "SELECT max(id) FROM ot_migration UNION ALL "
      "SELECT name || ' ' || op_checksum FROM ot_buckets ORDER BY 1",
      // Version 5's down statements bring back the '$local' bucket.
      {{"4"}, {"$local 0"}, {"a " + std::to_string(sum({&kFirstA}))}, {"b " + std::to_string(sum({&kFirstB}))}},
  });
  return out;
}

}  // namespace

// The list is built on the first call and does not change afterwards, so a test may keep a pointer
// to an element. Call it after static initialization: make_scenarios reads the operation lists and
// kComplete, which are themselves constructed at that stage. Positions matter, since test
// parameters are indexes into the list.
const std::vector<Scenario>& fault_scenarios() {
  static const std::vector<Scenario> scenarios = make_scenarios();
  return scenarios;
}

}  // namespace ostrel::core::testing
