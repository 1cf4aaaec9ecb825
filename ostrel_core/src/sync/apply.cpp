// Copying the newest state of every changed row from ot_oplog into the local tables, once a
// checkpoint has validated. The guard keeps downloaded data out while local changes wait for
// upload, so a row the user just changed is never overwritten by an older server state.
#include <cmath>
#include <map>
#include <memory>

#include "base/fatal.hpp"
#include "base/try.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "schema/inspection.hpp"
#include "schema/management.hpp"
#include "schema/raw_table_sql.hpp"
#include "sqlite_util.hpp"
#include "sync/checkpoint.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {
namespace {

// Blocks only while the target is the higher number: target 7 with seen 5 returns a row, 7 with 7
// does not. Without a last_seen key the LEFT JOIN keeps the target row and COALESCE compares with
// 0, so a target of 1 already blocks. Without a target key no row comes back.
constexpr std::string_view kGuardKvSql =
    "SELECT 1\n"
    "FROM ot_kv AS target\n"
    "LEFT JOIN ot_kv AS seen ON seen.key = 'last_seen_checkpoint_request_id'\n"
    "WHERE target.key = 'target_checkpoint_request_id'\n"
    "  AND CAST(target.value AS INTEGER) > COALESCE(CAST(seen.value AS INTEGER), 0)";
constexpr std::string_view kGuardCrudSql = "SELECT 1 FROM ot_crud LIMIT 1";

// Picks rows with an op past their bucket's last_applied_op, plus those listed in ot_updated_rows.
// The subquery then searches the whole oplog, not just the new ops: SQLite takes the bare column
// r.data from the row that supplied max(r.op_id), so ops 5 and 9 for one row give the data of op
// 9, whichever bucket holds it. With no op left, data is NULL, which row() treats as a delete.
constexpr std::string_view kFullQuery =
    "WITH updated_rows AS (\n"
    "    SELECT b.row_type, b.row_id FROM ot_buckets AS buckets\n"
    "        CROSS JOIN ot_oplog AS b ON b.bucket = buckets.id\n"
    "        AND (b.op_id > buckets.last_applied_op)\n"
    "    UNION ALL SELECT row_type, row_id FROM ot_updated_rows\n"
    ")\n"
    "\n"
    "SELECT\n"
    "    b.row_type,\n"
    "    b.row_id,\n"
    "    (\n"
    "        SELECT iif(max(r.op_id) IS NOT NULL, r.data, null)\n"
    "                 FROM ot_oplog r\n"
    "                WHERE r.row_type = b.row_type\n"
    "                  AND r.row_id = b.row_id\n"
    "\n"
    "    ) as data\n"
    "    FROM updated_rows b\n"
    "    GROUP BY b.row_type, b.row_id;";

// Limits both steps to the buckets named in ?1. If buckets a (op 5) and b (op 9) hold the same row
// and only a is named, the data of op 5 is written. ot_updated_rows is not read here, so its rows
// wait for a full run.
constexpr std::string_view kPartialQuery =
    "-- 1. Filter oplog by the ops added but not applied yet (oplog b).\n"
    "--    We do not do any DISTINCT operation here, since that introduces a temp b-tree.\n"
    "--    We filter out duplicates using the GROUP BY below.\n"
    "WITH \n"
    "  involved_buckets (id) AS MATERIALIZED (\n"
    "    SELECT id FROM ot_buckets WHERE ?1 IS NULL\n"
    "      OR name IN (SELECT value FROM json_each(json_extract(?1, '$.buckets')))\n"
    "  ),\n"
    "  updated_rows AS (\n"
    "    SELECT b.row_type, b.row_id FROM ot_buckets AS buckets\n"
    "        CROSS JOIN ot_oplog AS b ON b.bucket = buckets.id\n"
    "        AND (b.op_id > buckets.last_applied_op)\n"
    "        WHERE buckets.id IN (SELECT id FROM involved_buckets)\n"
    "  )\n"
    "\n"
    "-- 2. Find *all* current ops over different buckets for those objects (oplog r).\n"
    "SELECT\n"
    "    b.row_type,\n"
    "    b.row_id,\n"
    "    (\n"
    "        -- 3. For each unique row, select the data from the latest oplog entry.\n"
    "        -- The max(r.op_id) clause is used to select the latest oplog entry.\n"
    "        -- The iif is to avoid the max(r.op_id) column ending up in the results.\n"
    "        SELECT iif(max(r.op_id) IS NOT NULL, r.data, null)\n"
    "                 FROM ot_oplog r\n"
    "                WHERE r.row_type = b.row_type\n"
    "                  AND r.row_id = b.row_id\n"
    "                  AND r.bucket IN (SELECT id FROM involved_buckets)\n"
    "\n"
    "    ) as data\n"
    "    FROM updated_rows b\n"
    "    -- Group for (2)\n"
    "    GROUP BY b.row_type, b.row_id;";

// Has to run after the row query has finished, because that query picks its ops by comparing them
// with last_applied_op. Buckets already up to date are not rewritten.
constexpr std::string_view kAdvanceFull =
    "UPDATE ot_buckets\n"
    "                                SET last_applied_op = last_op\n"
    "                                WHERE last_applied_op != last_op";
// Must cover the same buckets as kPartialQuery: advancing a bucket whose ops were not copied would
// hide those ops from the next run.
constexpr std::string_view kAdvancePartial =
    "UPDATE ot_buckets\n"
    "                            SET last_applied_op = last_op\n"
    "                            WHERE last_applied_op != last_op AND\n"
    "                                name IN (SELECT value FROM json_each(json_extract(?1, "
    "'$.buckets')))";

// How one row type is stored. put and del are filled on first use and only for raw tables;
// ApplyRun itself keeps the statements for synced data tables.
struct KnownType {
  const RawTable* raw = nullptr;  // none: a synced data table
  Statement put;
  Statement del;
};

// Every way out of a run leaves the flag false.
class SyncOperation {
 public:
  explicit SyncOperation(ConnectionState& state) : state_(state) {
    // Runs must not nest: the destructor sets the flag to false rather than restoring an earlier
    // value, so an inner run would turn the capture of local changes back on for the rest of the
    // outer one.
    if (state_.in_sync_operation) base::fatal("Should ont be syncing already");
    state_.in_sync_operation = true;
  }
  ~SyncOperation() { state_.in_sync_operation = false; }
  SyncOperation(const SyncOperation&) = delete;
  SyncOperation& operator=(const SyncOperation&) = delete;

 private:
  ConnectionState& state_;
};

// True when a row comes back.
CoreResult<bool> has_row(sqlite3* db, std::string_view sql) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, sql)));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return true;
  // A failed step must not pass for "no row", or a guard query that could not run would let the
  // apply go ahead.
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return false;
}

CoreResult<bool> is_blocked(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(const bool kv, has_row(db, kGuardKvSql));
  if (kv) return true;
  return has_row(db, kGuardCrudSql);
}

// Prepares on the first call and returns the same statement afterwards without looking at the
// description again, which fits a run that uses one schema version throughout. The slot keeps
// ownership, so the pointer is good only while its KnownType entry lives.
CoreResult<sqlite3_stmt*> prepare_raw_statement(sqlite3* db, Statement& slot, const PendingStatement& description) {
  if (slot) return slot.get();
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, description.sql, SQLITE_PREPARE_PERSISTENT)));
  const int count = sqlite3_bind_parameter_count(stmt.get());
  // Checked before the slot is filled, so a mismatched statement is not cached. SQLite treats an
  // unbound parameter as NULL, so three placeholders with two sources would otherwise write a NULL
  // silently.
  if (static_cast<std::size_t>(count) != description.params.size()) {
    return fail(CoreError::invalid_argument("Statement " + description.sql + " has " + std::to_string(count) +
                                                " parameters, but " + std::to_string(description.params.size()) +
                                                " values were provided as sources.",
                                            ErrorCause::unspecified()));
  }
  slot = std::move(stmt);
  return slot.get();
}

// A number keeps its value: an integer a double cannot hold exactly is bound as a 64-bit integer.
int bind_number(sqlite3_stmt* stmt, int i, const json::Number& n) {
  if (n.kind() == json::Number::Kind::kNegative ||
      (n.kind() == json::Number::Kind::kUnsigned && n.unsigned_value() <= 9223372036854775807u)) {
    const std::int64_t v =
        n.kind() == json::Number::Kind::kNegative ? n.negative_value() : static_cast<std::int64_t>(n.unsigned_value());
    // The round trip shows if the double is exact: 42 comes back unchanged and is bound as 42.0,
    // while 9007199254740993 comes back as 9007199254740992 and is bound as an integer. Unsigned
    // values above 9223372036854775807 do not get here; they are bound as doubles, rounded if need
    // be.
    const double d = static_cast<double>(v);
    // 2^63 as a double is out of the int64 range, so compare before converting back.
    if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != v) return sqlite3_bind_int64(stmt, i, v);
  }
  return sqlite3_bind_double(stmt, i, n.to_double());
}

int bind_member(sqlite3_stmt* stmt, int i, const json::Value* v) {
  if (v == nullptr) return sqlite3_bind_null(stmt, i);
  switch (v->kind()) {
    case json::ValueKind::kString: return bind_text(stmt, i, v->string());
    case json::ValueKind::kNumber: return bind_number(stmt, i, v->number());
    case json::ValueKind::kBool: return sqlite3_bind_int(stmt, i, v->boolean() ? 1 : 0);
    default: return sqlite3_bind_null(stmt, i);
  }
}

std::string compact(const json::Value& v) {
  json::Writer w;
  w.value(v);
  return w.str();
}

// Writes one row at a time to the place its type is stored, keeping prepared statements between
// rows. collect() has to succeed before the first row(), since with an empty known_ each row would
// go to ot_untyped. The request is held by reference and must outlive the run.
class ApplyRun {
 public:
  explicit ApplyRun(const ApplyRequest& r) : r_(r), db_(r.db) {}

  CoreResult<void> collect() {
    for (const RawTable& t : *r_.raw_tables) known_[t.name] = KnownType{&t, {}, {}};
    QUORVEL_TRY_ASSIGN(const std::vector<DataTableName> tables, list_data_tables(db_));
    for (const DataTableName& t : tables) {
      if (t.local_only) continue;
      // Runs after the raw tables are entered, so a name found in both becomes a synced data
      // table. A type whose only table is local-only is not entered, and its downloaded rows go to
      // ot_untyped.
      known_[t.table_name] = KnownType{};
    }
    QUORVEL_TRY_ASSIGN(schema_version_, read_schema_version(db_));
    return {};
  }

  CoreResult<void> row(std::string_view type, std::string_view id, std::optional<std::string_view> data) {
    auto it = known_.find(type);
    if (it == known_.end()) return untyped(type, id, data);
    if (it->second.raw == nullptr) return data_table(type, id, data);
    return data ? raw_put(type, it->second, id, *data) : raw_delete(type, it->second, id);
  }

 private:
  CoreResult<void> data_table(std::string_view type, std::string_view id, std::optional<std::string_view> data) {
    Statement& stmt = data ? insert_ : delete_;
    std::string& cached_type = data ? insert_type_ : delete_type_;
    // Only the last type's insert and delete statements are kept. The query groups by row_type
    // first, so rows of one type tend to come together and preparing stays rare; another order
    // would cost more prepares but write the same rows.
    if (!stmt || cached_type != type) {
      std::string sql = data ? "REPLACE INTO " : "DELETE FROM ";
      write_quoted_table_name(sql, kSyncedDataPrefix, type);
      sql += data ? "(id, data) VALUES (?, ?)" : " WHERE id = ?";
      QUORVEL_TRY_ASSIGN(stmt, check_rc(db_, prepare(db_, sql)));
      cached_type = type;
    }
    // SQLite refuses binds on a statement that was stepped and not reset, so the reset comes
    // first.
    QUORVEL_TRY(check_rc(sqlite3_reset(stmt.get())));
    QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, id)));
    if (data) QUORVEL_TRY(check_rc(bind_text(stmt.get(), 2, *data)));
    return run_to_end(stmt.get());
  }

  CoreResult<void> untyped(std::string_view type, std::string_view id, std::optional<std::string_view> data) {
    Statement& stmt = data ? untyped_put_ : untyped_delete_;
    if (!stmt) {
      QUORVEL_TRY_ASSIGN(stmt,
                         check_rc(db_, prepare(db_, data ? "REPLACE INTO ot_untyped(type, id, data) VALUES(?, ?, ?)"
                                                         : "DELETE FROM ot_untyped WHERE type = ? AND id = ?")));
    }
    QUORVEL_TRY(check_rc(sqlite3_reset(stmt.get())));
    QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, type)));
    QUORVEL_TRY(check_rc(bind_text(stmt.get(), 2, id)));
    if (data) QUORVEL_TRY(check_rc(bind_text(stmt.get(), 3, *data)));
    return run_to_end(stmt.get());
  }

  CoreResult<std::shared_ptr<const PendingStatement>> description(const RawTable& table, bool put) {
    // The borrow ends on return, before the statement runs; the shared pointer keeps the
    // description alive without it.
    auto cache = r_.state->raw_table_statements.borrow_mut();
    return put ? raw_table_put_statement(**cache, db_, schema_version_, table)
               : raw_table_delete_statement(**cache, db_, schema_version_, table);
  }

  CoreResult<void> raw_put(std::string_view type, KnownType& entry, std::string_view id, std::string_view data) {
    auto parsed = json::parse_value(data);
    if (!parsed) return fail(error_invalid_local_data_json(parsed.error()));
    if (parsed->kind() != json::ValueKind::kObject)
      return fail(CoreError::invalid_argument("expected oplog data to be an object", ErrorCause::unspecified()));
    const json::Object& object = parsed->object();
    QUORVEL_TRY_ASSIGN(const std::shared_ptr<const PendingStatement> desc, description(*entry.raw, true));
    const PendingStatement& d = *desc;
    QUORVEL_TRY_ASSIGN(sqlite3_stmt* const stmt, prepare_raw_statement(db_, entry.put, d));
    // SQLite counts parameters from 1 and params counts from 0, hence pos. Parameters that are
    // neither id nor column are passed over here; d.rest below has its own list of positions.
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      const int pos = static_cast<int>(i) + 1;
      const PendingStatementParam& p = d.params[i];
      if (p.kind == PendingStatementParam::Kind::kId) {
        QUORVEL_TRY(check_rc(bind_text(stmt, pos, id)));
      } else if (p.kind == PendingStatementParam::Kind::kColumn) {
        QUORVEL_TRY(check_rc(bind_member(stmt, pos, object.find(p.column))));
      }
    }
    // Gathers the members that have no column of their own. With {"a":1,"b":2,"c":3} and only a
    // named, {"b":2,"c":3} is bound. If nothing is left over, NULL is bound rather than an empty
    // object.
    if (d.rest) {
      json::Writer w;
      bool any = false;
      for (const json::Member& m : object) {
        if (d.rest->named_columns.contains(m.key)) continue;
        if (!any) w.begin_object();
        any = true;
        w.key(m.key).value(m.value);
      }
      if (any) w.end_object();
      for (std::size_t at : d.rest->rest_positions) {
        const int pos = static_cast<int>(at) + 1;
        QUORVEL_TRY(check_rc(any ? bind_text(stmt, pos, w.str()) : sqlite3_bind_null(stmt, pos)));
      }
    }
    if (const int rc = step_to_end(stmt); rc != SQLITE_OK) {
      return fail(CoreError::sqlite_call(
          rc, std::nullopt,
          "replacing into " + std::string(type) + ", id = " + std::string(id) + ", data = " + compact(*parsed)));
    }
    return {};
  }

  CoreResult<void> raw_delete(std::string_view type, KnownType& entry, std::string_view id) {
    QUORVEL_TRY_ASSIGN(const std::shared_ptr<const PendingStatement> desc, description(*entry.raw, false));
    const PendingStatement& d = *desc;
    QUORVEL_TRY_ASSIGN(sqlite3_stmt* const stmt, prepare_raw_statement(db_, entry.del, d));
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      // A deleted row has no data to take column values from, so the id is the only possible
      // source.
      if (d.params[i].kind != PendingStatementParam::Kind::kId)
        return fail(CoreError::invalid_argument("Raw delete statement parameters must only reference id",
                                                ErrorCause::unspecified()));
      QUORVEL_TRY(check_rc(bind_text(stmt, static_cast<int>(i) + 1, id)));
    }
    if (const int rc = step_to_end(stmt); rc != SQLITE_OK) {
      return fail(
          CoreError::sqlite_call(rc, std::nullopt, "deleting from " + std::string(type) + ", id = " + std::string(id)));
    }
    return {};
  }

  const ApplyRequest& r_;
  sqlite3* db_;
  std::int64_t schema_version_ = 0;
  std::map<std::string, KnownType, std::less<>> known_;
  Statement insert_;
  std::string insert_type_;
  Statement delete_;
  std::string delete_type_;
  Statement untyped_put_;
  Statement untyped_delete_;
};

CoreResult<void> run_with_partial(sqlite3* db, std::string_view sql, const std::optional<std::string>& partial) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, sql)));
  if (partial) QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, *partial)));
  return run_to_end(stmt.get());
}

CoreResult<void> record_sync_completion(const ApplyRequest& r) {
  std::int32_t priority = kFullSyncPriority;
  if (!r.partial_arguments) {
    // Only the full query reads ot_updated_rows, so only a full run may empty it; a partial run
    // would lose rows it never looked at.
    QUORVEL_TRY(run_with_partial(r.db, "DELETE FROM ot_updated_rows", std::nullopt));
  } else {
    priority = r.partial_priority;
  }
  // Drops the entries with a smaller priority number and leaves larger ones. After a partial run
  // at priority 2, entries 0 and 1 go, 3 stays, and the INSERT OR REPLACE below writes the new
  // time for 2.
  QUORVEL_TRY_ASSIGN(Statement del, check_rc(r.db, prepare(r.db, "DELETE FROM ot_sync_state WHERE priority < ?1;")));
  QUORVEL_TRY(check_rc(sqlite3_bind_int(del.get(), 1, priority)));
  QUORVEL_TRY(run_to_end(del.get()));
  QUORVEL_TRY_ASSIGN(Statement ins,
                     check_rc(r.db, prepare(r.db,
                                            "INSERT OR REPLACE INTO ot_sync_state (priority, last_synced_at) "
                                            "VALUES (?, ?);")));
  QUORVEL_TRY(check_rc(sqlite3_bind_int(ins.get(), 1, priority)));
  QUORVEL_TRY(check_rc(sqlite3_bind_int64(ins.get(), 2, r.sync_time)));
  return run_to_end(ins.get());
}

}  // namespace

// Returns false before writing anything if local changes block the run, and true once rows, bucket
// positions and sync time are written. It opens no transaction, so after an error the caller has
// to undo the rows already written.
CoreResult<bool> apply_local_changes(const ApplyRequest& request) {
  SyncOperation operation(*request.state);
  sqlite3* db = request.db;
  // A partial run at priority 0 goes ahead even while uploads wait; a full run and other
  // priorities must pass the guard.
  if (!(request.partial_arguments && request.partial_priority == 0)) {
    QUORVEL_TRY_ASSIGN(const bool blocked, is_blocked(db));
    if (blocked) return false;
  }
  ApplyRun run(request);
  QUORVEL_TRY(run.collect());

  QUORVEL_TRY_ASSIGN(Statement query,
                     check_rc(db, prepare(db, request.partial_arguments ? kPartialQuery : kFullQuery)));
  if (request.partial_arguments) QUORVEL_TRY(check_rc(bind_text(query.get(), 1, *request.partial_arguments)));
  int rc = sqlite3_step(query.get());
  for (; rc == SQLITE_ROW; rc = sqlite3_step(query.get())) {
    auto type = column_text(query.get(), 0);
    auto id = column_text(query.get(), 1);
    if (!type || !id) return fail(error_from_result_code(kResultNull));
    // The views stay valid: the writes below do not move this statement.
    QUORVEL_TRY(run.row(*type, *id, column_text(query.get(), 2)));
  }
  // The loop stops on any code but SQLITE_ROW, so an error has to be caught before the buckets
  // advance, or rows never read would count as applied.
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));

  QUORVEL_TRY(
      run_with_partial(db, request.partial_arguments ? kAdvancePartial : kAdvanceFull, request.partial_arguments));
  QUORVEL_TRY(record_sync_completion(request));
  return true;
}

}  // namespace ostrel::core
