// Bringing a database in line with a schema document: data tables (and the rows waiting for them
// in ot_untyped), indexes and generated views. Nothing already in place is re-created: data tables
// are compared by name and kind, indexes and views by their stored SQL text.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "json/writer.hpp"
#include "schema/management.hpp"
#include "schema/reader.hpp"
#include "functions.hpp"
#include "sqlite_util.hpp"
#include "state.hpp"
#include "text.hpp"

namespace ostrel::core {
namespace {

constexpr const char* kIndexSql = "SELECT sql FROM sqlite_master WHERE name = ? AND type = 'index'";
// The parameter is a JSON array of the index names to keep, which lets one fixed statement take a
// list of any length. With "[]" every index whose name starts with ot_data_ is listed. The
// automatic index behind a TEXT PRIMARY KEY is named sqlite_autoindex_..., so it does not match.
constexpr const char* kStaleIndexes =
    "SELECT\n"
    "  sqlite_master.name as index_name\n"
    "  FROM sqlite_master\n"
    "  WHERE sqlite_master.type = 'index'\n"
    "  AND sqlite_master.name GLOB 'ot_data_*'\n"
    "  AND sqlite_master.name NOT IN (SELECT value FROM json_each(?))\n";

CoreResult<void> run(sqlite3* db, const std::string& sql) {
  const int rc = exec_batch(db, sql);
  if (rc != SQLITE_OK) return fail(error_with_message(db, rc));
  return {};
}

// Runs one statement with `text` bound to parameter 1.
CoreResult<void> run_bound(sqlite3* db, const std::string& sql, std::string_view text) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, sql)));
  QUORVEL_TRY(check_rc(db, bind_text(stmt.get(), 1, text)));
  // A single step is enough because the INSERT and DELETE statements passed in do all their work
  // in it and return no rows.
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(error_with_message(db, rc));
  return {};
}

// Compares by the name without prefix, so a table that changed kind is recognised. If users turns
// from synced to local-only, an empty local table is created, then the last loop moves the synced
// rows to ot_untyped and drops their table. In the other direction the new synced table is filled
// from ot_untyped, and the local table is dropped with its rows.
CoreResult<void> create_data_tables(sqlite3* db, const Schema& schema) {
  QUORVEL_TRY_ASSIGN(auto existing, list_data_tables(db));
  std::map<std::string, DataTableName> left;
  for (DataTableName& table : existing) {
    std::string key = table.table_name;
    left.insert_or_assign(std::move(key), std::move(table));
  }

  for (const Table& table : schema.tables) {
    const bool local = table.options.flags.has(TableOptionFlags::kLocalOnly);
    if (auto found = left.extract(table.name)) {
      // Extracting the entry already took it out of left, so the final loop will not drop this
      // table.
      if (found.mapped().local_only == local) continue;
      left.insert(std::move(found));  // the other kind: dropped below
    }
    const std::string data_table = quote_identifier(data_table_name(table));
    if (auto r = run(db, "CREATE TABLE " + data_table + "(id TEXT PRIMARY KEY NOT NULL, data TEXT)"); !r) {
      return r;
    }
    if (local) continue;
    if (auto r = run_bound(
            db,
            "INSERT INTO " + data_table + "(id, data)\n    SELECT id, data\n    FROM ot_untyped\n    WHERE type = ?",
            table.name);
        !r) {
      return r;
    }
    // Completes the move: the rows now live in the data table, and leaving them here would keep a
    // second copy.
    QUORVEL_TRY(run_bound(db, "DELETE FROM ot_untyped WHERE type = ?", table.name));
  }

  // Tables no longer declared, in name order: synced rows wait in ot_untyped for the table to
  // come back; local-only rows go.
  for (const auto& [name, table] : left) {
    const std::string data_table = quote_identifier(table.full_name);
    if (!table.local_only) {
      if (auto r = run_bound(db, "INSERT INTO ot_untyped(type, id, data) SELECT ?, id, data FROM " + data_table, name);
          !r) {
        return r;
      }
    }
    QUORVEL_TRY(run(db, "DROP TABLE " + data_table));
  }
  return {};
}

// A descending column city of type text becomes CAST(json_extract(data, '$.city') as text) DESC.
// The result is compared with the text stored in sqlite_master, so any change to this format, even
// in spacing, makes update_indexes rebuild the existing indexes.
std::string create_index_sql(const std::string& index_name, const std::string& data_table, const Index& index) {
  std::string out = "CREATE INDEX " + quote_identifier(index_name) + " ON " + quote_identifier(data_table) + "(";
  for (std::size_t i = 0; i < index.columns.size(); ++i) {
    const IndexedColumn& column = index.columns[i];
    if (i > 0) out += ", ";
    out += "CAST(json_extract(data, " + quote_string("$." + column.name) + ") as " + column.type + ")";
    if (!column.ascending) out += " DESC";
  }
  out += ')';
  return out;
}

// Works in two phases: it first collects the DROP and CREATE statements while reading
// sqlite_master, then runs them once both queries are finalized. SQLite refuses to drop an index
// while another statement on the connection is still reading.
CoreResult<void> update_indexes(sqlite3* db, const Schema& schema) {
  QUORVEL_TRY_ASSIGN(Statement lookup, check_rc(db, prepare(db, kIndexSql)));
  std::vector<std::string> statements;
  json::Writer expected;
  expected.begin_array();

  for (const Table& table : schema.tables) {
    const std::string data_table = data_table_name(table);
    for (const Index& index : table.indexes) {
      const std::string name = data_table + "__" + index.name;
      std::string create = create_index_sql(name, data_table, index);
      // SQLite rejects a bind on a statement that has been stepped and not reset.
      sqlite3_reset(lookup.get());
      QUORVEL_TRY(check_rc(db, bind_text(lookup.get(), 1, name)));
      const int rc = sqlite3_step(lookup.get());
      if (rc == SQLITE_ROW) {
        auto stored = column_text(lookup.get(), 0);
        if (!stored) return fail(error_from_result_code(kResultNull));
        if (*stored != create) {
          // The drop must come before the create, since both use the same index name.
          statements.push_back("DROP INDEX " + quote_identifier(name));
          statements.push_back(std::move(create));
        }
      } else if (rc == SQLITE_DONE) {
        statements.push_back(std::move(create));
      } else {
        return fail(error_with_message(db, rc));
      }
      // Unchanged, altered and new indexes are all recorded, so the stale query cannot list an
      // index that was already handled above.
      expected.string(name);
    }
  }
  expected.end_array();
  lookup.finalize();

  QUORVEL_TRY_ASSIGN(Statement stale, check_rc(db, prepare(db, kStaleIndexes)));
  QUORVEL_TRY(check_rc(db, bind_text(stale.get(), 1, expected.str())));
  int rc;
  while ((rc = sqlite3_step(stale.get())) == SQLITE_ROW) {
    auto name = column_text(stale.get(), 0);
    if (!name) return fail(error_from_result_code(kResultNull));
    statements.push_back("DROP INDEX " + quote_identifier(*name));
  }
  if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  stale.finalize();

  for (const std::string& sql : statements) {
    QUORVEL_TRY(run(db, sql));
  }
  return {};
}

}  // namespace

// A view is left alone only when its name and all four SQL texts equal the wanted ones; one
// differing trigger text is enough to replace the whole view. An empty span drops all generated
// views.
CoreResult<void> update_generated_views(sqlite3* db, std::span<const Table> tables) {
  QUORVEL_TRY_ASSIGN(auto views, read_generated_views(db));
  std::map<std::string, GeneratedView> existing;
  for (GeneratedView& view : views) {
    std::string key = view.name;
    existing.insert_or_assign(std::move(key), std::move(view));
  }
  for (const Table& table : tables) {
    QUORVEL_TRY_ASSIGN(auto wanted, generated_view(table));
    // Extracted even when the texts differ: an entry left in existing would make the last loop
    // drop the view that was just created.
    auto found = existing.extract(wanted.name);
    if (found && found.mapped() == wanted) continue;
    QUORVEL_TRY(create_generated_view(db, wanted));
  }
  for (const auto& [name, view] : existing) {
    QUORVEL_TRY(drop_view_if_exists(db, name));
  }
  return {};
}

// Parsing and the type check come first, so a bad document fails before anything is written. The
// order after that matters: ostrel_init brings the engine tables up to date before ot_untyped is
// used, and the data tables must exist before indexes are created on them. A later failure leaves
// the earlier steps' changes for the caller to roll back.
CoreResult<Schema> replace_schema(sqlite3* db, std::string_view schema_json) {
  if (!in_transaction(db)) return fail(error_not_in_transaction());
  auto schema = parse_schema(schema_json);
  if (!schema) return fail(error_invalid_argument_json(schema.error()));
  // Types are written unquoted into views and indexes: refuse anything but plain type names
  // before the database is touched.
  QUORVEL_TRY(check_column_types(*schema));
  QUORVEL_TRY(run(db, "SELECT ostrel_init()"));
  QUORVEL_TRY(create_data_tables(db, *schema));
  QUORVEL_TRY(update_indexes(db, *schema));
  QUORVEL_TRY(update_generated_views(db, schema->tables));
  return std::move(*schema);
}

void sql_replace_schema(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  // The function must be registered with the connection's ConnectionState as its user data.
  auto* state = static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  // The text is fetched before its byte count because this call may convert the value, which can
  // change its length. An SQL NULL gives a null pointer and is passed on as empty text.
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const std::string_view schema_json = text ? std::string_view(reinterpret_cast<const char*>(text),
                                                               static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))
                                            : std::string_view();
  auto schema = replace_schema(sqlite3_context_db_handle(ctx), schema_json);
  if (!schema) return report_function_error(ctx, "ostrel_replace_schema", std::move(schema).error());
  // Reached only after the database work succeeded, so on an error the connection state is not
  // given the new schema.
  set_schema(*state, std::move(*schema));
  sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
}

}  // namespace ostrel::core
