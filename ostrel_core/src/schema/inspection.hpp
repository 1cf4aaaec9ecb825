// Reading back the SQL objects the extension generated. sqlite_master is the only record of them:
// the data tables ("ot_data__" + name for synced tables, "ot_data_local__" + name for local-only
// ones) and the generated views (whose SQL ends with "-- ostrel-auto-generated") with their
// INSTEAD OF triggers.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace ostrel::core {

inline constexpr std::string_view kSyncedDataPrefix = "ot_data__";
inline constexpr std::string_view kLocalDataPrefix = "ot_data_local__";

struct DataTableName {
  std::string full_name;
  std::string table_name;  // after the prefix
  bool local_only = false;

  friend bool operator==(const DataTableName&, const DataTableName&) = default;
};

// The data table a full table name stands for, or nullopt when it carries neither prefix.
std::optional<DataTableName> split_data_table_name(std::string_view full_name);

struct GeneratedView {
  std::string name;
  std::string sql;
  std::string delete_sql;  // may hold two CREATE TRIGGER statements, joined by ";\n"
  std::string insert_sql;
  std::string update_sql;

  friend bool operator==(const GeneratedView&, const GeneratedView&) = default;
};

// The data tables of the database, in the order sqlite_master gives them.
CoreResult<std::vector<DataTableName>> list_data_tables(sqlite3* db);

// One entry per generated view. Since SQLite keeps each CREATE text without its final semicolon, a
// view created from a GeneratedView reads back equal to it.
CoreResult<std::vector<GeneratedView>> read_generated_views(sqlite3* db);

// Drops any view of that name, then runs the view, delete, insert and update texts in this order,
// each as one batch (an empty text runs nothing).
CoreResult<void> create_generated_view(sqlite3* db, const GeneratedView& view);

// "DROP VIEW IF EXISTS " and the name as a quoted identifier; fails with the result code alone.
CoreResult<void> drop_view_if_exists(sqlite3* db, std::string_view name);

}  // namespace ostrel::core
