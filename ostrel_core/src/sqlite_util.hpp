// Thin owners and helpers over SQLite's C interface, for the extension's own statements.
//
//   QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, "DELETE FROM ot_kv WHERE key = ?")));
//   QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, key)));
//   QUORVEL_TRY(run_to_end(stmt.get()));
//
// A Statement finalizes what it holds when it goes, so a failed path leaves no statement behind
// (a connection cannot be closed while one is left).
//
// SQLite's result codes become errors through check_rc, in one of two forms that the callers choose
// deliberately (their texts differ, and other components compare them): the code alone, or the code
// with the connection's last message (error_with_message).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fatal.hpp"
#include "error.hpp"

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

// SQLITE_OK passes; any other code fails as SqliteCall with that code alone.
CoreResult<void> check_rc(int rc);
// SQLITE_OK passes; any other code fails as SqliteCall with the connection's last message.
CoreResult<void> check_rc(sqlite3* db, int rc);

// A value or SQLite's code (what prepare and BucketStorage::kept give) as a result, the code
// alone or with the connection's last message.
template <class T>
CoreResult<T> check_rc(std::expected<T, int> r) {
  if (!r) return fail(error_from_result_code(r.error()));
  return std::move(*r);
}
template <class T>
CoreResult<T> check_rc(sqlite3* db, std::expected<T, int> r) {
  if (!r) return fail(error_with_message(db, r.error()));
  return std::move(*r);
}

// Prepares the first statement of `sql`; fails with SQLite's result code. A text that holds no
// statement (blanks or comments) fails with SQLITE_MISUSE.
std::expected<Statement, int> prepare(sqlite3* db, std::string_view sql, unsigned flags = 0);

// Runs `sql` as one batch of statements. The batch is handed to SQLite as a NUL-terminated text:
// a text that itself holds a NUL runs nothing and gives SQLITE_NOMEM.
int exec_batch(sqlite3* db, std::string_view sql);

// Steps `stmt` past every row it gives, then resets it however the steps ended. Gives the failing
// step's code, or SQLITE_OK when the statement ran to its end (a reset after SQLITE_DONE cannot
// fail).
int step_to_end(sqlite3_stmt* stmt);
// step_to_end with a failing code as the error of that code alone.
CoreResult<void> run_to_end(sqlite3_stmt* stmt);

// Resets, when it goes, every statement it was handed, so that however a scope is left no kept
// statement stays in the middle of a step (an unfinished write statement would keep the caller's
// COMMIT from succeeding). N bounds how many it holds: the number of statements the scope can
// hand it, usually the count of a kept-statement enum.
//
//   ResetGuard<2> reset;
//   sqlite3_stmt* const probe = reset(probe_stmt);
template <std::size_t N>
class ResetGuard {
 public:
  ResetGuard() = default;
  ~ResetGuard() {
    for (std::size_t i = 0; i < count_; ++i) sqlite3_reset(held_[i]);
  }
  ResetGuard(const ResetGuard&) = delete;
  ResetGuard& operator=(const ResetGuard&) = delete;

  // Gives `stmt` back, to be reset with the others.
  sqlite3_stmt* operator()(sqlite3_stmt* stmt) {
    if (count_ == N) base::fatal("reset guard handed more statements than it holds");
    held_[count_++] = stmt;
    return stmt;
  }

 private:
  sqlite3_stmt* held_[N] = {};
  std::size_t count_ = 0;
};

// Column `i` as text, or nullopt for NULL. The view lives until the statement moves on.
std::optional<std::string_view> column_text(sqlite3_stmt* stmt, int i);

int bind_text(sqlite3_stmt* stmt, int i, std::string_view text);

// True inside an explicit transaction (SQLite's autocommit mode is off).
inline bool in_transaction(sqlite3* db) { return sqlite3_get_autocommit(db) == 0; }

}  // namespace ostrel::core
