/*
 * Runs SQL on a connection opened through the VFS named by kFaultVfsName and turns results and
 * errors into plain strings, so that databases can be compared after a fault. A FaultDb owns its
 * connection: run stops at the first failing statement and returns it, while rows and scalar put
 * the error into their result. database_content builds on rows to write the schema and the
 * ordinary tables as text in a fixed order, with cells that differ between runs masked.
 * copy_database works on the files alone, outside any connection.
 */
#include "fault_harness.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "ostrel_core/extension.hpp"
#include "test_support/ostrel_core/engine_checks.hpp"
#include "test_support/ostrel_core/faults.hpp"

namespace ostrel::core::testing {
namespace {

// A null cell and the text 'NULL' come out the same, and a value with a NUL byte in it is cut
// there.
std::string cell(sqlite3_stmt* stmt, int i) {
  const auto* text = sqlite3_column_text(stmt, i);
  return text ? reinterpret_cast<const char*>(text) : "NULL";
}

// Cells that differ from run to run whatever the faults did.
bool is_volatile(const std::string& table, const std::string& column, const std::vector<std::string>& row,
                 const std::vector<std::string>& columns) {
  if (table == "ot_sync_state" && column == "last_synced_at") return true;
  if (table == "ot_kv" && column == "value") {
    // The position found in columns is used on row, so both must come from the same SELECT, and
    // ot_kv must have a key column. Only the client_id row is masked; other keys are compared.
    const auto key = std::find(columns.begin(), columns.end(), "key") - columns.begin();
    return row[static_cast<std::size_t>(key)] == "client_id";
  }
  return false;
}

}  // namespace

// A quote inside the text is doubled, as SQL asks: a"b quoted with " becomes "a""b".
std::string sql_quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

FaultDb::FaultDb(const std::filesystem::path& path) {
  // Comes before the open, because nothing later in the constructor adds the extension to this
  // connection.
  EXPECT_EQ(register_core_extension(), SQLITE_OK);
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, test_support::kFaultVfsName) != SQLITE_OK) {
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  }
  // Failures then carry the extended code, such as 522 for a short read instead of the general 10.
  sqlite3_extended_result_codes(db_, 1);
}

FaultDb::~FaultDb() {
  if (db_ != nullptr) {
    EXPECT_EQ(close(), SQLITE_OK) << sqlite3_errmsg(db_);
  }
}

// On failure the handle is kept, so the caller can still read the message or try again.
int FaultDb::close() {
  const int rc = sqlite3_close(db_);
  if (rc == SQLITE_OK) db_ = nullptr;
  return rc;
}

// Each string is one statement; text after the first is not run. Statements before a failure are
// not undone here. answer receives the first cell of each statement that returns a row, so the
// last such statement wins, and it stays untouched if there is none.
std::optional<StatementFailure> FaultDb::run(const std::vector<std::string>& statements, std::string* answer) {
  for (const std::string& sql : statements) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return StatementFailure{sql, rc, sqlite3_errmsg(db_)};
    }
    bool first = true;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      if (first && answer != nullptr) *answer = cell(stmt, 0);
      first = false;
    }
    if (rc != SQLITE_DONE) {
      // The message is copied before the statement is finalized, as SQLite may change its buffer
      // on the next call.
      StatementFailure failure{sql, rc, sqlite3_errmsg(db_)};
      sqlite3_finalize(stmt);
      return failure;
    }
    sqlite3_finalize(stmt);
  }
  return std::nullopt;
}

std::vector<std::vector<std::string>> FaultDb::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) row.push_back(cell(stmt, i));
      out.push_back(std::move(row));
    }
  }
  if (rc != SQLITE_DONE) {
    // The error becomes the last row, after those already read, so a failed query can't pass for a
    // short result.
    out.push_back({"ERR(" + std::to_string(sqlite3_extended_errcode(db_)) + "): " + sqlite3_errmsg(db_)});
  }
  sqlite3_finalize(stmt);
  return out;
}

std::string FaultDb::scalar(const std::string& sql) {
  auto all = rows(sql);
  return all.empty() || all[0].empty() ? "<no row>" : all[0][0];
}

std::string database_content(FaultDb& db) {
  std::string out;
  auto append = [&out](const std::vector<std::string>& row) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += '|';
      out += row[i];
    }
    out += '\n';
  };
  const auto schema = db.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const auto& row : schema) append(row);
  for (const auto& row : schema) {
    // An error from rows has a single cell and is skipped here, though it was already written
    // above. Virtual tables appear with their schema only.
    if (row.size() < 4 || row[0] != "table" || row[3].starts_with("CREATE VIRTUAL")) continue;
    const std::string& table = row[1];
    sqlite3_stmt* stmt = nullptr;
    const std::string sql = "SELECT * FROM " + sql_quoted(table, '"');
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out += "ERR " + sql + ": " + sqlite3_errmsg(db.get()) + '\n';
      continue;
    }
    std::vector<std::string> columns;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      columns.emplace_back(sqlite3_column_name(stmt, i));
    }
    std::vector<std::vector<std::string>> content;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> r;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) r.push_back(cell(stmt, i));
      for (std::size_t i = 0; i < r.size(); ++i) {
        // Masking in place is possible because the key cell, which decides for ot_kv, is never
        // masked itself.
        if (is_volatile(table, columns[i], r, columns)) r[i] = "*";
      }
      content.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) out += "ERR " + sql + ": " + sqlite3_errmsg(db.get()) + '\n';
    sqlite3_finalize(stmt);
    // SELECT without ORDER BY promises no order. Sorting follows the masking, so that volatile
    // cells don't affect it.
    std::sort(content.begin(), content.end());
    out += "-- " + table + '\n';
    for (const auto& r : content) append(r);
  }
  return out;
}

std::string bucket_sum_mismatches(FaultDb& db) { return test_support::bucket_sum_mismatches(db.get()); }

void copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
  // A journal or WAL left beside the target would be applied to the new file at its next open. The
  // source's own side files are not copied, so its content must already be in the main file.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::remove(to.string() + suffix);
  }
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace ostrel::core::testing
