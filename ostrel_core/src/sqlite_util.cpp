/*
 * Prepares, binds, steps and reads statements, passing SQLite's codes on until check_rc turns them
 * into errors. prepare hands out an owning Statement, while the other helpers borrow its raw
 * pointer. Bound text is copied; text read from a column is not.
 */
#include "sqlite_util.hpp"

#include <cstring>
#include <string>

namespace ostrel::core {

CoreResult<void> check_rc(int rc) {
  if (rc != SQLITE_OK) return fail(error_from_result_code(rc));
  return {};
}

CoreResult<void> check_rc(sqlite3* db, int rc) {
  if (rc != SQLITE_OK) return fail(error_with_message(db, rc));
  return {};
}

std::expected<Statement, int> prepare(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* stmt = nullptr;
  // The length goes along, so the view needs no terminator. The null tail argument means that text
  // after the first statement is ignored unnoticed.
  const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(rc);
  }
  if (stmt == nullptr) return std::unexpected(SQLITE_MISUSE);
  return Statement(stmt);
}

int exec_batch(sqlite3* db, std::string_view sql) {
  // sqlite3_exec would stop at the NUL and run only the part before it.
  if (std::memchr(sql.data(), '\0', sql.size()) != nullptr) return SQLITE_NOMEM;
  const std::string text(sql);
  return sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
}

int step_to_end(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  sqlite3_reset(stmt);  // after a failed step it gives that step's code again
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

CoreResult<void> run_to_end(sqlite3_stmt* stmt) { return check_rc(step_to_end(stmt)); }

std::optional<std::string_view> column_text(sqlite3_stmt* stmt, int i) {
  const unsigned char* text = sqlite3_column_text(stmt, i);
  if (text == nullptr) return std::nullopt;
  // The size is asked for after the text, since converting the value to text can change its
  // length.
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
}

int bind_text(sqlite3_stmt* stmt, int i, std::string_view text) {
  // A null pointer would bind NULL; an empty text must stay a text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(stmt, i, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace ostrel::core
