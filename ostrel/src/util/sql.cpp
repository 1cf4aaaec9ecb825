/*
 * Runs SQL on raw SQLite handles and turns each failure into a client error that carries the
 * result code and a text naming the statement or path. A statement goes from prepare_statement to
 * step_until_done, which takes it over and runs it to its end. A transaction lives in a guard:
 * begin_transaction makes it, commit_transaction empties it, and rollback_if_open acts only while
 * the guard still holds its connection.
 */
#include "ostrel/sql.hpp"

#include <cstring>

#include "json/utf8.hpp"

namespace ostrel::client {
namespace {

// Context texts take SQL and paths unchanged; bytes that are not UTF-8 become U+FFFD.
std::string context_text(std::string_view prefix, std::string_view text) {
  return std::string(prefix) + json::utf8_lossy(text);
}

// The lossy conversion changes a text only when it replaces bad bytes, so an unchanged result
// means valid UTF-8; a real U+FFFD passes.
bool valid_utf8(std::string_view text) { return json::utf8_lossy(text) == text; }

OstrelError raw(int code, std::string context) {
  return OstrelError(RawSqlite{static_cast<std::uint16_t>(code), std::move(context)});
}

}  // namespace

Status run_sql(sqlite3* db, std::string_view sql) {
  // sqlite3_exec reads up to a NUL, which a view does not promise to have.
  const std::string text(sql);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(raw(rc, context_text("Could not run ", sql)));
  return {};
}

Result<Statement> prepare_statement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement of sql is compiled, as the null tail pointer drops where the rest
  // begins.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(raw(rc, context_text("Could not prepare ", sql)));
  }
  return Statement(stmt);
}

Status step_until_done(Statement statement) {
  for (;;) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) return {};
    const char* sql = sqlite3_sql(statement.get());
    std::string context = "Stepping through ";
    if (sql != nullptr && valid_utf8(sql)) context += sql;
    else context += "unknown SQL";
    return std::unexpected(raw(rc, std::move(context)));
  }
}

Result<std::string> validate_database_path(std::string_view path) {
  const bool has_nul = path.find('\0') != std::string_view::npos;
  if (!valid_utf8(path) || has_nul || path.starts_with("file:")) {
    return std::unexpected(OstrelError(ArgumentError{"Invalid path: " + debug_quoted(path)}));
  }
  return std::string(path);
}

Result<Connection> open_database(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // Clearing the flag keeps this call from asking for URI names; a process-wide SQLite setting can
  // still allow them, hence the "file:" refusal in validate_database_path.
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags & ~SQLITE_OPEN_URI, nullptr);
  Connection connection(db);  // closes a handle that a failed open still gave
  if (rc != SQLITE_OK) return std::unexpected(raw(rc, context_text("Could not open database ", path)));
  return connection;
}

void TransactionGuard::rollback_if_open() {
  if (db_ == nullptr) return;
  // Emptying the guard first makes a second call do nothing.
  sqlite3* db = std::exchange(db_, nullptr);
  (void)run_sql(db, "ROLLBACK");
}

Result<TransactionGuard> begin_transaction(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) {
    return std::unexpected(OstrelError(ArgumentError{"Connection already in transaction"}));
  }
  if (auto begun = run_sql(db, "BEGIN"); !begun) return std::unexpected(begun.error());
  return TransactionGuard(db);
}

Status commit_transaction(TransactionGuard guard) {
  sqlite3* db = std::exchange(guard.db_, nullptr);
  auto committed = run_sql(db, "COMMIT");
  // A failed COMMIT may leave the transaction open, as a deferred foreign key does, or SQLite may
  // have ended it already; autocommit 0 means it is still open.
  if (!committed && sqlite3_get_autocommit(db) == 0) (void)run_sql(db, "ROLLBACK");
  return committed;
}

}  // namespace ostrel::client
