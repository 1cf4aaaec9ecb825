// The small reads and the one write of the upload queue's bookkeeping: the oldest queued id, the
// highest id the queue ever gave, and the engine's target checkpoint.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/try.hpp"
#include "sync/upload.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// Steps once: column 0 as int64 from a row, none when the statement gives no row.
Result<std::optional<std::int64_t>> first_int64(sqlite3_stmt* stmt) {
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
  return sqlite3_column_int64(stmt, 0);
}

}  // namespace

Result<std::optional<std::int64_t>> read_first_crud_id(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(db, "SELECT id FROM ot_crud ORDER BY id LIMIT 1"));
  return first_int64(stmt.get());
}

Result<std::optional<std::int64_t>> read_crud_sequence(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(db, "SELECT seq FROM main.sqlite_sequence WHERE name = ?"));
  if (const int rc = bind_text(stmt.get(), 1, "ot_crud"); rc != SQLITE_OK) {
    return std::unexpected(raw_sqlite_error(rc));
  }
  return first_int64(stmt.get());
}

Result<std::optional<std::int64_t>> update_target_checkpoint(sqlite3* db, std::optional<std::int64_t> value) {
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(db, "SELECT ostrel_control(?, ?);"));
  sqlite3_stmt* s = stmt.get();
  int rc = bind_text(s, 1, "target_checkpoint_request_id");
  if (rc == SQLITE_OK) rc = value ? sqlite3_bind_int64(s, 2, *value) : sqlite3_bind_null(s, 2);
  if (rc != SQLITE_OK) return std::unexpected(raw_sqlite_error(rc));
  rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) fatal("Scalar statement did not return a row");
  if (rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
  // The engine answers NULL when no target is stored; anything but an integer counts as none.
  if (sqlite3_column_type(s, 0) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(s, 0);
}

}  // namespace ostrel::client
