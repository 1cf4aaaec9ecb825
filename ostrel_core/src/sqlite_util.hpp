// Thin owners and helpers over SQLite's C interface, for the extension's own statements.
//
//   auto stmt = prepare(db, "SELECT value FROM ot_kv WHERE key = ?1");
//   if (!stmt) return fail(error_from_result_code(stmt.error()));
//   sqlite3_bind_text(stmt->get(), 1, ...);
//   int rc = sqlite3_step(stmt->get());
//
// A Statement finalizes what it holds when it goes, so a failed path leaves no statement behind
// (a connection cannot be closed while one is left).
#pragma once

#include <sqlite3.h>

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

namespace ostrel::core {

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept {
    if (this != &other) {
      sqlite3_finalize(stmt_);
      stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }
  // Finalizes now and returns sqlite3_finalize's code.
  int finalize() { return sqlite3_finalize(std::exchange(stmt_, nullptr)); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// Prepares the first statement of `sql`; fails with SQLite's result code. A text that holds no
// statement (blanks or comments) fails with SQLITE_MISUSE.
std::expected<Statement, int> prepare(sqlite3* db, std::string_view sql, unsigned flags = 0);

// Runs `sql` as one batch of statements. The batch is handed to SQLite as a NUL-terminated text:
// a text that itself holds a NUL runs nothing and gives SQLITE_NOMEM.
int exec_batch(sqlite3* db, std::string_view sql);

// Column `i` as text, or nullopt for NULL. The view lives until the statement moves on.
std::optional<std::string_view> column_text(sqlite3_stmt* stmt, int i);

int bind_text(sqlite3_stmt* stmt, int i, std::string_view text);

// True inside an explicit transaction (SQLite's autocommit mode is off).
inline bool in_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

}  // namespace ostrel::core
