// What the fault-injection tests need around a database file: a connection through the fault VFS,
// statements run one by one with the first failure kept as a value, and the whole content of a
// database as one comparable text.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::core::testing {

// The first statement of a batch that failed.
struct StatementFailure {
  std::string sql;
  int code = SQLITE_OK;  // the extended code sqlite3_step or sqlite3_prepare_v2 returned
  std::string message;
};

// A connection through the fault VFS, with extended result codes on (so that the engine's own
// statements see them too). The engine's extension is registered for the process.
class FaultDb {
 public:
  explicit FaultDb(const std::filesystem::path& path);
  ~FaultDb();
  FaultDb(const FaultDb&) = delete;
  FaultDb& operator=(const FaultDb&) = delete;

  sqlite3* get() const { return db_; }
  bool in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // Runs each statement in turn and stops at the first failure. `answer`, when given, receives the
  // first column of the first row of the last statement that ran to its end.
  std::optional<StatementFailure> run(const std::vector<std::string>& statements, std::string* answer = nullptr);
  // Every row of one query, each cell as text ("NULL" for NULL); a failure is one "ERR(<code>):
  // <message>" row.
  std::vector<std::vector<std::string>> rows(const std::string& sql);
  std::string scalar(const std::string& sql);

  // sqlite3_close, which refuses while a statement is left; SQLite's code.
  int close();

 private:
  sqlite3* db_ = nullptr;
};

// The schema (sqlite_master) and every row of every ordinary table, rows sorted, as one text. The
// engine's clock readings (ot_sync_state.last_synced_at) and the random client id read as "*".
// `text` between `quote` characters, each `quote` inside doubled: an SQL string literal ('), or an
// identifier (").
std::string sql_quoted(std::string_view text, char quote);

std::string database_content(FaultDb& db);

// One line per bucket whose stored operation checksum is not the sum of its operations' hashes
// (modulo 2^32); empty when every bucket agrees with its operations.
std::string bucket_sum_mismatches(FaultDb& db);

// Copies a closed database file (no journal or WAL beside it) over `to`, removing what an earlier
// connection left beside `to`.
void copy_database(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace ostrel::core::testing
