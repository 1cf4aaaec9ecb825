// Copying the newest state of every changed row from ot_oplog into the local tables, once a
// checkpoint has validated. The guard keeps downloaded data out while local changes wait for
// upload, so a row the user just changed is never overwritten by an older server state.
#include <cmath>
#include <map>
#include <memory>

#include "fatal.hpp"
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

constexpr std::string_view kGuardKvSql =
    "SELECT 1\n"
    "FROM ot_kv AS target\n"
    "LEFT JOIN ot_kv AS seen ON seen.key = 'last_seen_checkpoint_request_id'\n"
    "WHERE target.key = 'target_checkpoint_request_id'\n"
    "  AND CAST(target.value AS INTEGER) > COALESCE(CAST(seen.value AS INTEGER), 0)";
constexpr std::string_view kGuardCrudSql = "SELECT 1 FROM ot_crud LIMIT 1";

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

constexpr std::string_view kAdvanceFull =
    "UPDATE ot_buckets\n"
    "                                SET last_applied_op = last_op\n"
    "                                WHERE last_applied_op != last_op";
constexpr std::string_view kAdvancePartial =
    "UPDATE ot_buckets\n"
    "                            SET last_applied_op = last_op\n"
    "                            WHERE last_applied_op != last_op AND\n"
    "                                name IN (SELECT value FROM json_each(json_extract(?1, "
    "'$.buckets')))";

struct KnownType {
  const RawTable* raw = nullptr;  // none: a synced data table
  Statement put;
  Statement del;
};

// Every way out of a run leaves the flag false.
class SyncOperation {
 public:
  explicit SyncOperation(ConnectionState& state) : state_(state) {
    if (state_.in_sync_operation) fatal("Should ont be syncing already");
    state_.in_sync_operation = true;
  }
  ~SyncOperation() { state_.in_sync_operation = false; }
  SyncOperation(const SyncOperation&) = delete;
  SyncOperation& operator=(const SyncOperation&) = delete;

 private:
  ConnectionState& state_;
};

#define OT_RC(expr)                                                                   \
  do {                                                                                \
    if (int rc_ = (expr); rc_ != SQLITE_OK) return fail(error_from_result_code(rc_)); \
  } while (false)

CoreResult<void> step_done(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt);
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  OT_RC(sqlite3_reset(stmt));
  return {};
}

// True when a row comes back.
CoreResult<bool> has_row(sqlite3* db, std::string_view sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(error_with_message(db, stmt.error()));
  int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return false;
}

CoreResult<bool> is_blocked(sqlite3* db) {
  auto kv = has_row(db, kGuardKvSql);
  if (!kv || *kv) return kv;
  return has_row(db, kGuardCrudSql);
}

CoreResult<sqlite3_stmt*> prepare_raw_statement(sqlite3* db, Statement& slot,
                                                const PendingStatement& description) {
  if (slot) return slot.get();
  auto stmt = prepare(db, description.sql, SQLITE_PREPARE_PERSISTENT);
  if (!stmt) return fail(error_with_message(db, stmt.error()));
  const int count = sqlite3_bind_parameter_count(stmt->get());
  if (static_cast<std::size_t>(count) != description.params.size()) {
    return fail(CoreError::invalid_argument(
        "Statement " + description.sql + " has " + std::to_string(count) + " parameters, but " +
            std::to_string(description.params.size()) + " values were provided as sources.",
        ErrorCause::unspecified()));
  }
  slot = std::move(*stmt);
  return slot.get();
}

// A number keeps its value: an integer a double cannot hold exactly is bound as a 64-bit integer.
int bind_number(sqlite3_stmt* stmt, int i, const json::Number& n) {
  if (n.kind() == json::Number::Kind::kNegative ||
      (n.kind() == json::Number::Kind::kUnsigned && n.unsigned_value() <= 9223372036854775807u)) {
    const std::int64_t v = n.kind() == json::Number::Kind::kNegative
                               ? n.negative_value()
                               : static_cast<std::int64_t>(n.unsigned_value());
    const double d = static_cast<double>(v);
    // 2^63 as a double is out of the int64 range, so compare before converting back.
    if (d >= 9223372036854775808.0 || static_cast<std::int64_t>(d) != v)
      return sqlite3_bind_int64(stmt, i, v);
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

class ApplyRun {
 public:
  explicit ApplyRun(const ApplyRequest& r) : r_(r), db_(r.db) {}

  CoreResult<void> collect() {
    for (const RawTable& t : *r_.raw_tables) known_[t.name] = KnownType{&t, {}, {}};
    auto tables = list_data_tables(db_);
    if (!tables) return fail(std::move(tables).error());
    for (const DataTableName& t : *tables) {
      if (t.local_only) continue;
      known_[t.table_name] = KnownType{};
    }
    auto version = read_schema_version(db_);
    if (!version) return fail(std::move(version).error());
    schema_version_ = *version;
    return {};
  }

  CoreResult<void> row(std::string_view type, std::string_view id,
                       std::optional<std::string_view> data) {
    auto it = known_.find(type);
    if (it == known_.end()) return untyped(type, id, data);
    if (it->second.raw == nullptr) return data_table(type, id, data);
    return data ? raw_put(type, it->second, id, *data) : raw_delete(type, it->second, id);
  }

 private:
  CoreResult<void> data_table(std::string_view type, std::string_view id,
                              std::optional<std::string_view> data) {
    Statement& stmt = data ? insert_ : delete_;
    std::string& cached_type = data ? insert_type_ : delete_type_;
    if (!stmt || cached_type != type) {
      std::string sql = data ? "REPLACE INTO " : "DELETE FROM ";
      write_quoted_table_name(sql, kSyncedDataPrefix, type);
      sql += data ? "(id, data) VALUES (?, ?)" : " WHERE id = ?";
      auto prepared = prepare(db_, sql);
      if (!prepared) return fail(error_with_message(db_, prepared.error()));
      stmt = std::move(*prepared);
      cached_type = type;
    }
    OT_RC(sqlite3_reset(stmt.get()));
    OT_RC(bind_text(stmt.get(), 1, id));
    if (data) OT_RC(bind_text(stmt.get(), 2, *data));
    return step_done(stmt.get());
  }

  CoreResult<void> untyped(std::string_view type, std::string_view id,
                           std::optional<std::string_view> data) {
    Statement& stmt = data ? untyped_put_ : untyped_delete_;
    if (!stmt) {
      auto prepared = prepare(db_, data ? "REPLACE INTO ot_untyped(type, id, data) VALUES(?, ?, ?)"
                                        : "DELETE FROM ot_untyped WHERE type = ? AND id = ?");
      if (!prepared) return fail(error_with_message(db_, prepared.error()));
      stmt = std::move(*prepared);
    }
    OT_RC(sqlite3_reset(stmt.get()));
    OT_RC(bind_text(stmt.get(), 1, type));
    OT_RC(bind_text(stmt.get(), 2, id));
    if (data) OT_RC(bind_text(stmt.get(), 3, *data));
    return step_done(stmt.get());
  }

  CoreResult<std::shared_ptr<const PendingStatement>> description(const RawTable& table,
                                                                   bool put) {
    auto cache = r_.state->raw_table_statements.borrow_mut();
    return put ? raw_table_put_statement(*cache, db_, schema_version_, table)
               : raw_table_delete_statement(*cache, db_, schema_version_, table);
  }

  CoreResult<void> raw_put(std::string_view type, KnownType& entry, std::string_view id,
                           std::string_view data) {
    auto parsed = json::parse_value(data);
    if (!parsed) return fail(error_invalid_local_data_json(parsed.error()));
    if (parsed->kind() != json::ValueKind::kObject)
      return fail(CoreError::invalid_argument("expected oplog data to be an object",
                                              ErrorCause::unspecified()));
    const json::Object& object = parsed->object();
    auto desc = description(*entry.raw, true);
    if (!desc) return fail(std::move(desc).error());
    auto stmt = prepare_raw_statement(db_, entry.put, **desc);
    if (!stmt) return fail(std::move(stmt).error());
    const PendingStatement& d = **desc;
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      const int pos = static_cast<int>(i) + 1;
      const PendingStatementParam& p = d.params[i];
      if (p.kind == PendingStatementParam::Kind::kId) {
        OT_RC(bind_text(*stmt, pos, id));
      } else if (p.kind == PendingStatementParam::Kind::kColumn) {
        OT_RC(bind_member(*stmt, pos, object.find(p.column)));
      }
    }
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
        OT_RC(any ? bind_text(*stmt, pos, w.str()) : sqlite3_bind_null(*stmt, pos));
      }
    }
    int rc = sqlite3_step(*stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) rc = sqlite3_reset(*stmt);
    if (rc != SQLITE_OK) {
      sqlite3_reset(*stmt);
      return fail(CoreError::sqlite_call(
          rc, std::nullopt,
          "replacing into " + std::string(type) + ", id = " + std::string(id) +
              ", data = " + compact(*parsed)));
    }
    return {};
  }

  CoreResult<void> raw_delete(std::string_view type, KnownType& entry, std::string_view id) {
    auto desc = description(*entry.raw, false);
    if (!desc) return fail(std::move(desc).error());
    auto stmt = prepare_raw_statement(db_, entry.del, **desc);
    if (!stmt) return fail(std::move(stmt).error());
    const PendingStatement& d = **desc;
    for (std::size_t i = 0; i < d.params.size(); ++i) {
      if (d.params[i].kind != PendingStatementParam::Kind::kId)
        return fail(CoreError::invalid_argument(
            "Raw delete statement parameters must only reference id", ErrorCause::unspecified()));
      OT_RC(bind_text(*stmt, static_cast<int>(i) + 1, id));
    }
    int rc = sqlite3_step(*stmt);
    while (rc == SQLITE_ROW) rc = sqlite3_step(*stmt);
    if (rc == SQLITE_DONE) rc = sqlite3_reset(*stmt);
    if (rc != SQLITE_OK) {
      sqlite3_reset(*stmt);
      return fail(CoreError::sqlite_call(
          rc, std::nullopt, "deleting from " + std::string(type) + ", id = " + std::string(id)));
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

CoreResult<void> run_with_partial(sqlite3* db, std::string_view sql,
                                  const std::optional<std::string>& partial) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(error_with_message(db, stmt.error()));
  if (partial) OT_RC(bind_text(stmt->get(), 1, *partial));
  return step_done(stmt->get());
}

CoreResult<void> record_sync_completion(const ApplyRequest& r) {
  std::int32_t priority = kFullSyncPriority;
  if (!r.partial_arguments) {
    if (auto x = run_with_partial(r.db, "DELETE FROM ot_updated_rows", std::nullopt); !x) return x;
  } else {
    priority = r.partial_priority;
  }
  auto del = prepare(r.db, "DELETE FROM ot_sync_state WHERE priority < ?1;");
  if (!del) return fail(error_with_message(r.db, del.error()));
  OT_RC(sqlite3_bind_int(del->get(), 1, priority));
  if (auto x = step_done(del->get()); !x) return x;
  auto ins = prepare(r.db,
                     "INSERT OR REPLACE INTO ot_sync_state (priority, last_synced_at) VALUES (?, ?);");
  if (!ins) return fail(error_with_message(r.db, ins.error()));
  OT_RC(sqlite3_bind_int(ins->get(), 1, priority));
  OT_RC(sqlite3_bind_int64(ins->get(), 2, r.sync_time));
  return step_done(ins->get());
}

}  // namespace

CoreResult<bool> apply_local_changes(const ApplyRequest& request) {
  SyncOperation operation(*request.state);
  sqlite3* db = request.db;
  if (!(request.partial_arguments && request.partial_priority == 0)) {
    auto blocked = is_blocked(db);
    if (!blocked) return fail(std::move(blocked).error());
    if (*blocked) return false;
  }
  ApplyRun run(request);
  if (auto r = run.collect(); !r) return fail(std::move(r).error());

  auto query = prepare(db, request.partial_arguments ? kPartialQuery : kFullQuery);
  if (!query) return fail(error_with_message(db, query.error()));
  if (request.partial_arguments) OT_RC(bind_text(query->get(), 1, *request.partial_arguments));
  int rc = sqlite3_step(query->get());
  for (; rc == SQLITE_ROW; rc = sqlite3_step(query->get())) {
    auto type = column_text(query->get(), 0);
    auto id = column_text(query->get(), 1);
    if (!type || !id) return fail(error_from_result_code(5000));
    // The views stay valid: the writes below do not move this statement.
    if (auto r = run.row(*type, *id, column_text(query->get(), 2)); !r)
      return fail(std::move(r).error());
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));

  if (auto r = run_with_partial(db, request.partial_arguments ? kAdvancePartial : kAdvanceFull,
                                request.partial_arguments);
      !r)
    return fail(std::move(r).error());
  if (auto r = record_sync_completion(request); !r) return fail(std::move(r).error());
  return true;
}

}  // namespace ostrel::core
