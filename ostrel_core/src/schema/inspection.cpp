/*
 * Reads the data tables and generated views back out of sqlite_master, and creates or drops such
 * views. Both readers copy each row into owned strings and finish their statement before
 * returning, so a caller can change the schema while walking the result. Creating a view goes
 * through the drop first, which makes it a replacement. Errors are passed up at once and nothing
 * is undone here, so a failed replacement can leave the view dropped or without some of its
 * triggers until the caller rolls back.
 */
#include "schema/inspection.hpp"

#include "base/try.hpp"
#include "sqlite_util.hpp"
#include "text.hpp"

namespace ostrel::core {
namespace {

// GLOB takes the underscore literally, but the pattern is still wider than the two prefixes: a
// table named ot_data_x is returned here and then discarded by split_data_table_name.
constexpr const char* kListDataTables =
    "\nSELECT name FROM sqlite_master WHERE type = 'table' AND name GLOB 'ot_data_*';\n        ";

// The delete texts of a view are joined by ";\n" with the trigger names descending, so that
// "ot_view_delete_" comes before "ot_view_delete2_".
constexpr const char* kReadGeneratedViews =
    "\nSELECT\n"
    "  view.name,\n"
    "  view.sql,\n"
    "  ifnull(group_concat(trigger1.sql, ';\n' ORDER BY trigger1.name DESC), ''),\n"
    "  ifnull(trigger2.sql, ''),\n"
    "  ifnull(trigger3.sql, '')\n"
    "  FROM sqlite_master view\n"
    "  LEFT JOIN sqlite_master trigger1\n"
    "  ON trigger1.tbl_name = view.name AND trigger1.type = 'trigger' AND trigger1.name GLOB "
    "'ot_view_delete*'\n"
    "  LEFT JOIN sqlite_master trigger2\n"
    "  ON trigger2.tbl_name = view.name AND trigger2.type = 'trigger' AND trigger2.name GLOB "
    "'ot_view_insert*'\n"
    "  LEFT JOIN sqlite_master trigger3\n"
    "  ON trigger3.tbl_name = view.name AND trigger3.type = 'trigger' AND trigger3.name GLOB "
    "'ot_view_update*'\n"
    "  WHERE view.type = 'view' AND view.sql GLOB  '*-- ostrel-auto-generated'\n"
    "  GROUP BY view.name;\n        ";

CoreResult<void> run_batch(sqlite3* db, const std::string& sql) {
  if (sql.empty()) return {};
  const int rc = exec_batch(db, sql);
  if (rc != SQLITE_OK) return fail(error_with_message(db, rc));
  return {};
}

}  // namespace

// "ot_data__users" gives "users" as synced, "ot_data_local__users" gives "users" as local-only.
// The prefixes already differ in their ninth character, so the order of the two tests does not
// matter.
std::optional<DataTableName> split_data_table_name(std::string_view full_name) {
  if (full_name.starts_with(kLocalDataPrefix)) {
    return DataTableName{std::string(full_name), std::string(full_name.substr(kLocalDataPrefix.size())), true};
  }
  if (full_name.starts_with(kSyncedDataPrefix)) {
    return DataTableName{std::string(full_name), std::string(full_name.substr(kSyncedDataPrefix.size())), false};
  }
  return std::nullopt;
}

CoreResult<std::vector<DataTableName>> list_data_tables(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, kListDataTables)));
  std::vector<DataTableName> tables;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto name = column_text(stmt.get(), 0);
    if (!name) return fail(error_from_result_code(kResultNull));
    if (auto table = split_data_table_name(*name)) tables.push_back(std::move(*table));
  }
  if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  return tables;
}

CoreResult<std::vector<GeneratedView>> read_generated_views(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, kReadGeneratedViews)));
  std::vector<GeneratedView> views;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // These point into memory that SQLite may reuse at the next step, hence the copies into
    // std::string below.
    std::optional<std::string_view> texts[5];
    for (int i = 0; i < 5; ++i) {
      texts[i] = column_text(stmt.get(), i);
      if (!texts[i]) return fail(error_from_result_code(kResultNull));
    }
    views.push_back(GeneratedView{std::string(*texts[0]), std::string(*texts[1]), std::string(*texts[2]),
                                  std::string(*texts[3]), std::string(*texts[4])});
  }
  if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  return views;
}

CoreResult<void> create_generated_view(sqlite3* db, const GeneratedView& view) {
  QUORVEL_TRY(drop_view_if_exists(db, view.name));
  // The view has to exist before its INSTEAD OF triggers can be created on it.
  for (const std::string* text : {&view.sql, &view.delete_sql, &view.insert_sql, &view.update_sql}) {
    QUORVEL_TRY(run_batch(db, *text));
  }
  return {};
}

CoreResult<void> drop_view_if_exists(sqlite3* db, std::string_view name) {
  // SQLite drops a view's triggers together with the view, so their names are free again
  // afterwards.
  const int rc = exec_batch(db, "DROP VIEW IF EXISTS " + quote_identifier(name));
  if (rc != SQLITE_OK) return fail(error_from_result_code(rc));
  return {};
}

}  // namespace ostrel::core
