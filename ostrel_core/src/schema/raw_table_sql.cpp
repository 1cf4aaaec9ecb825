// Raw tables: the CRUD triggers on the application's own tables, the columns resolved from the
// local table, and the put and delete statements inferred from them.
//
// The triggers run AFTER the write, so a refusal raises ABORT: FAIL would end the statement but
// keep the row it had already changed, unrecorded.
#include "schema/raw_table_sql.hpp"

#include <algorithm>
#include <utility>

#include "base/try.hpp"
#include "functions.hpp"
#include "schema/reader.hpp"
#include "sqlite_util.hpp"
#include "text.hpp"

namespace ostrel::core {
namespace {

// The text must be fetched before the byte count: sqlite3_value_text may convert the value, and
// the count then belongs to the converted UTF-8 form. SQL NULL gives an empty view. The view
// points into memory owned by SQLite, so it must not outlive the function call.
std::string_view value_text(sqlite3_value* value) {
  const unsigned char* text = sqlite3_value_text(value);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(value))};
}

CoreError no_local_name(const RawTable& table) {
  return error_invalid_argument("Raw table " + table.name + " has no local name");
}

// Builds an upsert. For table lists with columns name and total it gives INSERT INTO "lists" (id,
// "name", "total") VALUES (?1, ?2, ?3) ON CONFLICT (id) DO UPDATE SET "name" = ?2, "total" = ?3.
// SQLite accepts that conflict clause only if id is the primary key or has a unique index.
std::shared_ptr<const PendingStatement> inferred_put(const ResolvedColumns& resolved) {
  auto statement = std::make_shared<PendingStatement>();
  std::string& sql = statement->sql;
  sql = "INSERT INTO " + quote_identifier(resolved.table) + " (id";
  for (const std::string& column : resolved.columns) sql += ", " + quote_identifier(column);
  sql += ") VALUES (?1";
  // ?1 is the id, so the column at index 0 takes ?2. The update part repeats the same numbers,
  // which lets each value be bound once and used in both places.
  for (std::size_t i = 0; i < resolved.columns.size(); ++i) sql += ", ?" + std::to_string(i + 2);
  sql += ") ON CONFLICT (id) DO UPDATE SET ";
  for (std::size_t i = 0; i < resolved.columns.size(); ++i) {
    if (i > 0) sql += ", ";
    sql += quote_identifier(resolved.columns[i]) + " = ?" + std::to_string(i + 2);
  }
  // The order of params has to match the numbers in the text: the first entry supplies ?1, and the
  // columns follow from ?2 on.
  statement->params.push_back({PendingStatementParam::Kind::kId, {}});
  for (const std::string& column : resolved.columns) {
    statement->params.push_back({PendingStatementParam::Kind::kColumn, column});
  }
  return statement;
}

// Needs only the table name and one id parameter; the resolved columns play no part.
std::shared_ptr<const PendingStatement> inferred_delete(const ResolvedColumns& resolved) {
  auto statement = std::make_shared<PendingStatement>();
  statement->sql = "DELETE FROM " + quote_identifier(resolved.table) + " WHERE id = ?";
  statement->params.push_back({PendingStatementParam::Kind::kId, {}});
  return statement;
}

using Slot = std::shared_ptr<const PendingStatement> RawTableCacheEntry::*;
using Builder = std::shared_ptr<const PendingStatement> (*)(const ResolvedColumns&);

// Shared by put and delete: `slot` picks the entry's member to fill and `build` makes the
// statement for it, so the two must belong together. An entry at the current schema version is
// reused or completed; a missing or outdated one is resolved anew.
CoreResult<std::shared_ptr<const PendingStatement>> cached_statement(RawTableStatementCache& cache, sqlite3* db,
                                                                     std::int64_t schema_version, const RawTable& table,
                                                                     Slot slot, Builder build) {
  auto entry = cache.find(table.name);
  if (entry != cache.end() && entry->second.schema_version == schema_version) {
    RawTableCacheEntry& cached = entry->second;
    if (!(cached.*slot)) {
      // The other statement has already resolved the columns at this version. Asking for a put and
      // then a delete therefore reads the table's columns once.
      cached.*slot = build(ResolvedColumns{cached.local_table, cached.local_columns});
    }
    return cached.*slot;
  }
  if (!table.schema.table_name) return fail(no_local_name(table));
  QUORVEL_TRY_ASSIGN(auto resolved, infer_raw_table_columns(*table.schema.table_name, db, table.schema.synced_columns));
  // The statement is built before the moves below, which empty `resolved`.
  auto statement = build(resolved);
  RawTableCacheEntry fresh;
  fresh.local_table = std::move(resolved.table);
  fresh.local_columns = std::move(resolved.columns);
  fresh.schema_version = schema_version;
  fresh.*slot = statement;
  // The whole entry is replaced, not just one slot. If an entry at version 7 holds both statements
  // and a put is asked for at version 8, the new entry holds only the put, and the delete is built
  // again when next needed. Resolving comes earlier, so its failure cannot leave a half-updated
  // entry.
  if (entry != cache.end()) {
    entry->second = std::move(fresh);
  } else {
    cache.emplace(table.name, std::move(fresh));
  }
  return statement;
}

}  // namespace

CoreResult<WriteType> parse_write_type(std::string_view text) {
  if (text == "INSERT") return WriteType::kInsert;
  if (text == "UPDATE") return WriteType::kUpdate;
  if (text == "DELETE") return WriteType::kDelete;
  return fail(error_invalid_argument("unexpected write type " + std::string(text)));
}

CoreResult<ResolvedColumns> infer_raw_table_columns(std::string_view table, sqlite3* db,
                                                    const std::optional<std::vector<std::string>>& synced_columns) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, "select name from pragma_table_info(?)")));
  QUORVEL_TRY(check_rc(db, bind_text(stmt.get(), 1, table)));
  ResolvedColumns resolved{std::string(table), {}};
  bool has_id = false;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto name = column_text(stmt.get(), 0);
    if (!name) return fail(error_from_result_code(kResultNull));
    // The id is recognised before the filter is applied, so synced_columns need not list it and it
    // never enters `columns`. The comparison is exact: a column named "ID" does not count.
    if (*name == "id") {
      // Without synced_columns each column but id is kept. With them, a listed name that the local
      // table lacks is simply never matched.
      has_id = true;
    } else if (!synced_columns || std::binary_search(synced_columns->begin(), synced_columns->end(), *name,
                                                     [](std::string_view a, std::string_view b) { return a < b; })) {
      resolved.columns.emplace_back(*name);
    }
  }
  // The loop also ends on an error, so this check must come before has_id is trusted; a partial
  // read could otherwise pass for a table without an id.
  if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  if (has_id) return resolved;
  if (!resolved.columns.empty()) {
    return fail(error_invalid_argument("Table " + std::string(table) + " has no id column."));
  }
  return fail(error_invalid_argument("Could not find " + std::string(table) + " in local schema."));
}

// Two names are at work: the trigger sits on the local table_name, while its entries are recorded
// under table.name. The columns are resolved now and written into the text, so a column added
// later is not recorded until the trigger is created again.
CoreResult<std::string> raw_table_crud_trigger_sql(sqlite3* db, const RawTable& table, std::string_view trigger_name,
                                                   WriteType type) {
  const RawTableSchema& schema = table.schema;
  if (!schema.table_name) return fail(no_local_name(table));
  QUORVEL_TRY_ASSIGN(auto resolved, infer_raw_table_columns(*schema.table_name, db, schema.synced_columns));

  ColumnSource source;
  // The names are views into resolved.columns, so `resolved` must stay alive and unchanged for as
  // long as `source` is used.
  for (const std::string& column : resolved.columns) source.names.push_back(column);
  source.include_old = &schema.options.include_old;
  source.flags = schema.options.flags;

  std::string out = "CREATE TRIGGER " + quote_identifier(trigger_name) + " AFTER ";
  out += write_type_text(type);
  out += " ON " + quote_identifier(*schema.table_name) + " FOR EACH ROW WHEN NOT ostrel_in_sync_operation()";
  if (type == WriteType::kUpdate && schema.synced_columns) {
    // Recorded only when one of the synced columns changed.
    out += " AND\n(";
    // The parentheses around this list are needed because AND binds tighter than OR; without them
    // a changed column could fire the trigger during a sync operation.
    for (std::size_t i = 0; i < resolved.columns.size(); ++i) {
      const std::string column = quote_identifier(resolved.columns[i]);
      if (i > 0) out += " OR ";
      // IS NOT treats NULL as a value, so a change from NULL to 1 counts. With <> the comparison
      // would give NULL and the change would go unrecorded.
      out += "OLD." + column + " IS NOT NEW." + column;
    }
    out += ')';
  }
  out += " BEGIN\n";

  const TableOptionFlags flags = schema.options.flags;
  // Local-only wins over insert-only: a table with both flags takes the general branch, where
  // updates and deletes are not refused.
  const bool insert_only = flags.has(TableOptionFlags::kInsertOnly) && !flags.has(TableOptionFlags::kLocalOnly);
  if (insert_only) {
    if (type == WriteType::kInsert) {
      QUORVEL_TRY_ASSIGN(auto row, json_object_fragment("NEW", source));
      write_crud_put_statement(out, table.name, row);
    } else {
      // Update and delete triggers share this refusal.
      out += "SELECT RAISE(ABORT, 'Unexpected update on insert-only table');\n";
    }
  } else {
    // Starts out as the insert's entry. An update changes only the operation and data, while a
    // delete also switches to OLD.id, because NEW does not exist in a delete trigger, and leaves
    // the data unset.
    CrudStatement crud{UpdateType::kPut, "NEW.id", table.name, &source, std::nullopt, std::nullopt};
    if (type == WriteType::kInsert) {
      QUORVEL_TRY_ASSIGN(auto row, json_object_fragment("NEW", source));
      // An insert goes through the same diff function as an update, with an empty object standing
      // for the old row.
      crud.data = "json(ostrel_diff('{}', " + row + "))";
    } else if (type == WriteType::kUpdate) {
      // Any change of the id fails, a change to NULL included.
      out += "SELECT CASE WHEN (OLD.id IS NOT NEW.id) THEN RAISE (ABORT, 'Cannot update id') END;\n";
      // Both rows are rendered from the same source, so the diff compares objects built over the
      // same columns.
      QUORVEL_TRY_ASSIGN(auto old_row, json_object_fragment("OLD", source));
      QUORVEL_TRY_ASSIGN(auto new_row, json_object_fragment("NEW", source));
      crud.op = UpdateType::kPatch;
      crud.data = "json(ostrel_diff(" + old_row + ", " + new_row + "))";
    } else {
      crud.op = UpdateType::kDelete;
      crud.id_expression = "OLD.id";
    }
    QUORVEL_TRY(write_crud_insert_statement(out, crud));
  }
  out += "END";
  return out;
}

// SQLite changes this number whenever the schema changes, so comparing it for equality is enough
// to tell whether cached columns still apply. A step that gives no row is treated as a failure.
CoreResult<std::int64_t> read_schema_version(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, "PRAGMA schema_version")));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return fail(error_with_message(db, rc));
  return sqlite3_column_int64(stmt.get(), 0);
}

CoreResult<std::shared_ptr<const PendingStatement>> raw_table_put_statement(RawTableStatementCache& cache, sqlite3* db,
                                                                            std::int64_t schema_version,
                                                                            const RawTable& table) {
  // A declared statement is returned before the cache or the local table is consulted, so a raw
  // table that declares it needs no table_name here.
  if (table.put) return table.put;
  return cached_statement(cache, db, schema_version, table, &RawTableCacheEntry::inferred_put, inferred_put);
}

CoreResult<std::shared_ptr<const PendingStatement>> raw_table_delete_statement(RawTableStatementCache& cache,
                                                                               sqlite3* db, std::int64_t schema_version,
                                                                               const RawTable& table) {
  // Decided separately from the put: a table may declare one statement and have the other
  // inferred.
  if (table.del) return table.del;
  return cached_statement(cache, db, schema_version, table, &RawTableCacheEntry::inferred_delete, inferred_delete);
}

// Runs on the connection that evaluates the calling SELECT and creates the trigger there. The
// argument count is not checked, so the function has to be registered with exactly three: the
// declaration, the trigger name and the write type.
void sql_create_raw_table_crud_trigger(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  constexpr std::string_view kName = "ostrel_create_raw_table_crud_trigger";
  sqlite3* db = sqlite3_context_db_handle(ctx);
  auto table = parse_raw_table(value_text(argv[0]));
  if (!table) return report_function_error(ctx, kName, error_invalid_argument_json(table.error()));
  const std::string trigger_name(value_text(argv[1]));
  auto type = parse_write_type(value_text(argv[2]));
  if (!type) return report_function_error(ctx, kName, std::move(type).error());
  auto sql = raw_table_crud_trigger_sql(db, *table, trigger_name, *type);
  if (!sql) return report_function_error(ctx, kName, std::move(sql).error());
  // Creating the trigger changes the schema version, so statements cached under the earlier number
  // are inferred again on their next use.
  if (int rc = exec_batch(db, *sql); rc != SQLITE_OK) {
    return report_function_error(ctx, kName, error_with_message(db, rc));
  }
  sqlite3_result_null(ctx);
}

}  // namespace ostrel::core
