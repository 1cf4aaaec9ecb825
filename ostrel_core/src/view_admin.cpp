// The migration runner and the SQL functions that drive it; resetting the synchronised state of a
// database (ostrel_clear, ostrel_trigger_resync); ostrel_drop_view.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/fatal.hpp"
#include "base/try.hpp"
#include "functions.hpp"
#include "migrations.hpp"
#include "schema/inspection.hpp"
#include "schema/schema.hpp"
#include "sqlite_util.hpp"
#include "state.hpp"
#include "sync/iteration_holder.hpp"
#include "text.hpp"

namespace ostrel::core {
namespace {

constexpr const char* kVersionQuery = "SELECT ifnull(max(id), 0) as version FROM ot_migration";

// The down statements of the newest version above ?1.
constexpr const char* kDownStatements =
    "select e.value ->> 'sql' as sql from (select id, down_migrations from ot_migration where id > "
    "?1 order by id desc limit 1) m, json_each(m.down_migrations) e";

// The connection's message for a context text: SQLite's text, or "Conversion error".
std::string raw_message(sqlite3* db) {
  std::string_view text = sqlite3_errmsg(db);
  return is_valid_utf8(text) ? std::string(text) : std::string("Conversion error");
}

CoreResult<std::vector<std::string>> down_statements(sqlite3* db, std::int32_t target) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, kDownStatements)));
  sqlite3_bind_int64(stmt.get(), 1, target);
  std::vector<std::string> statements;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto sql = column_text(stmt.get(), 0);
    if (!sql) return fail(error_from_result_code(kResultNull));
    statements.emplace_back(*sql);
  }
  if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  return statements;
}

// One version down: runs the stored statements of the newest version above `target` and checks
// that they lowered the version. Returns the new version.
CoreResult<std::int32_t> step_down(sqlite3* db, sqlite3_stmt* version, std::int32_t current, std::int32_t target) {
  sqlite3_reset(version);
  QUORVEL_TRY_ASSIGN(auto statements, down_statements(db, target));
  for (const std::string& sql : statements) {
    const int rc = exec_batch(db, sql);
    if (rc != SQLITE_OK) {
      const std::string message = raw_message(db);
      return fail(error_sqlite_with_context(
          db, rc, "Down migration failed for " + std::to_string(current) + " " + sql + " " + message));
    }
  }
  QUORVEL_TRY(check_rc(sqlite3_reset(version)));
  const int rc = sqlite3_step(version);
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
    return fail(error_sqlite_with_context(db, rc, "Down migration failed - could not get version"));
  }
  const auto next = static_cast<std::int32_t>(sqlite3_column_int64(version, 0));
  if (next >= current) return fail(error_down_migration_version(current));
  return next;
}

void result_empty_text(sqlite3_context* ctx) { sqlite3_result_text(ctx, "", 0, SQLITE_STATIC); }

// The low 32 bits of an integer argument.
std::uint32_t low_bits(sqlite3_value* value) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(sqlite3_value_int64(value)));
}

constexpr std::uint32_t kClearLocal = 1;  // also empty the local-only data tables
constexpr std::uint32_t kClearSoft = 2;   // keep downloaded operations, mark them unapplied

constexpr const char* kClearQueues =
    "DELETE FROM ot_crud;\n"
    "DELETE FROM ot_untyped;\n"
    "DELETE FROM ot_updated_rows;\n"
    "DELETE FROM ot_kv WHERE key != 'client_id';\n"
    "DELETE FROM ot_stream_subscriptions;\n";

CoreResult<void> run_code_only(sqlite3* db, std::string_view sql) { return check_rc(exec_batch(db, sql)); }

// Makes the next complete checkpoint apply every stored operation again.
CoreResult<void> reset_applied_ops(sqlite3* db, ConnectionState& state) {
  {
    auto holder = state.iteration_holder.borrow();
    if (*holder && (*holder)->has_running_iteration()) {
      return fail(error_invalid_argument("Cannot clear or trigger resync while a sync iteration is active."));
    }
  }
  return check_rc(db, exec_batch(db, "UPDATE ot_buckets SET last_applied_op = 0"));
}

CoreResult<void> clear_sync_timestamps(sqlite3* db) {
  QUORVEL_TRY(run_code_only(db, "DELETE FROM ot_sync_state;"));
  return run_code_only(db, "UPDATE ot_stream_subscriptions SET last_synced_at = NULL");
}

CoreResult<std::vector<std::string>> data_table_names(sqlite3* db, bool with_local) {
  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(prepare(db, "SELECT name FROM sqlite_master WHERE type='table' AND name GLOB ?1")));
  bind_text(stmt.get(), 1, with_local ? "ot_data_*" : "ot_data__*");
  std::vector<std::string> names;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto name = column_text(stmt.get(), 0);
    if (!name) return fail(error_from_result_code(kResultNull));
    names.emplace_back(*name);
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return names;
}

// The raw tables' clear statements run as the engine's own writes, which their CRUD triggers do
// not record. They are copied out first, so that no borrow of the stored schema is held while
// application SQL runs.
CoreResult<void> clear_raw_tables(sqlite3* db, ConnectionState& state) {
  std::vector<std::pair<std::string, std::string>> clears;
  {
    auto schema = stored_schema(state);
    if (!*schema) return {};
    for (const RawTable& table : (*schema)->raw_tables) {
      if (table.clear) clears.emplace_back(table.name, *table.clear);
    }
  }
  if (state.in_sync_operation) base::fatal("Should ont be syncing already");
  state.in_sync_operation = true;
  CoreResult<void> result;
  for (const auto& [name, sql] : clears) {
    const int rc = exec_batch(db, sql);
    if (rc != SQLITE_OK) {
      result = fail(error_sqlite_with_context(db, rc, "Clearing raw table " + name));
      break;
    }
  }
  state.in_sync_operation = false;
  return result;
}

CoreResult<void> clear(sqlite3* db, ConnectionState& state, std::uint32_t flags) {
  if ((flags & kClearSoft) != 0) {
    QUORVEL_TRY(reset_applied_ops(db, state));
  } else {
    QUORVEL_TRY(run_code_only(db, "DELETE FROM ot_oplog; DELETE FROM ot_buckets"));
  }
  QUORVEL_TRY(run_code_only(db, kClearQueues));
  QUORVEL_TRY(clear_sync_timestamps(db));
  QUORVEL_TRY_ASSIGN(auto names, data_table_names(db, (flags & kClearLocal) != 0));
  for (const std::string& name : names) {
    // The first statement deletes through a WHERE clause so that the update hook names the table;
    // the second, a DELETE without WHERE, is a truncation that calls no hook.
    const std::string table = quote_identifier(name);
    if (auto r = run_code_only(db, "DELETE FROM " + table + " WHERE rowid IN (SELECT rowid FROM " + table +
                                       " LIMIT 1);\nDELETE FROM " + table + ";");
        !r) {
      return r;
    }
  }
  return clear_raw_tables(db, state);
}

}  // namespace

CoreResult<void> migrate_to(sqlite3* db, std::int32_t target) {
  QUORVEL_TRY(check_rc(db, exec_batch(db,
                                      "CREATE TABLE IF NOT EXISTS ot_migration(id INTEGER PRIMARY KEY, "
                                      "down_migrations TEXT)")));
  QUORVEL_TRY_ASSIGN(Statement version, check_rc(db, prepare(db, kVersionQuery)));
  int rc = sqlite3_step(version.get());
  if (rc != SQLITE_ROW) return fail(error_with_message(db, rc));
  auto current = static_cast<std::int32_t>(sqlite3_column_int64(version.get(), 0));

  while (current > target) {
    QUORVEL_TRY_ASSIGN(auto next, step_down(db, version.get(), current, target));
    current = next;
  }
  sqlite3_reset(version.get());

  // The up steps are judged against the version the up path starts from, which stays fixed
  // while they run.
  const std::int32_t from = current;
  if (from <= 0) {
    QUORVEL_TRY(run_up_step(db, 1, from));
  }
  for (int step = 2; step <= kLatestVersion; ++step) {
    if (from < step && target >= step) {
      QUORVEL_TRY(run_up_step(db, step, from));
    }
  }
  return {};
}

void sql_init(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  if (!in_transaction(db)) return report_function_error(ctx, "ostrel_init", error_not_in_transaction());
  if (auto r = migrate_to(db, kLatestVersion); !r) {
    return report_function_error(ctx, "ostrel_init", std::move(r).error());
  }
  result_empty_text(ctx);
}

void sql_test_migration(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  if (!in_transaction(db)) {
    return report_function_error(ctx, "ostrel_test_migration", error_not_in_transaction());
  }
  // The low 32 bits of the argument, taken as signed.
  const auto target =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(sqlite3_value_int64(argv[0]))));
  if (auto r = migrate_to(db, target); !r) {
    return report_function_error(ctx, "ostrel_test_migration", std::move(r).error());
  }
  result_empty_text(ctx);
}

void sql_drop_view(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const std::string_view name = text ? std::string_view(reinterpret_cast<const char*>(text),
                                                        static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))
                                     : std::string_view();
  if (auto r = drop_view_if_exists(sqlite3_context_db_handle(ctx), name); !r) {
    return report_function_error(ctx, "ostrel_drop_view", std::move(r).error());
  }
  sqlite3_result_null(ctx);
}

void sql_clear(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  if (!in_transaction(db)) return report_function_error(ctx, "ostrel_clear", error_not_in_transaction());
  ConnectionState& state = *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  if (auto r = clear(db, state, low_bits(argv[0])); !r) {
    return report_function_error(ctx, "ostrel_clear", std::move(r).error());
  }
  result_empty_text(ctx);
}

void sql_trigger_resync(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  constexpr std::string_view kName = "ostrel_trigger_resync";
  sqlite3* db = sqlite3_context_db_handle(ctx);
  if (!in_transaction(db)) return report_function_error(ctx, kName, error_not_in_transaction());
  ConnectionState& state = *static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  if (auto r = reset_applied_ops(db, state); !r) return report_function_error(ctx, kName, std::move(r).error());
  if (low_bits(argv[0]) != 0) {
    if (auto r = clear_sync_timestamps(db); !r) {
      return report_function_error(ctx, kName, std::move(r).error());
    }
  }
  result_empty_text(ctx);
}

}  // namespace ostrel::core
