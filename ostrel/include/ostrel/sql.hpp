// The few SQL helpers through which the sync client talks to SQLite. Each failure carries what the
// client was doing ("Could not prepare " and the statement) and SQLite's result code by name.
//
// Every helper takes a connection the caller holds alone (a lease gives that). None takes a lock.
//
//   auto tx = begin_transaction(db);
//   if (!tx) return std::unexpected(tx.error());
//   QUORVEL_TRY(run_sql(db, "INSERT INTO t VALUES (1)"));
//   QUORVEL_TRY(commit_transaction(std::move(*tx)));   // a guard dropped unused rolls back
#pragma once

#include <sqlite3.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/error.hpp"

namespace ostrel::client {

template <class T>
using Result = std::expected<T, OstrelError>;
using Status = std::expected<void, OstrelError>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
struct CloseConnection {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

// An owned prepared statement, finalized when it goes.
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;
// An owned connection, closed (sqlite3_close_v2) when it goes.
using Connection = std::unique_ptr<sqlite3, CloseConnection>;

// Runs every statement of a text without parameters, discarding rows. RawSqlite "Could not run <sql>".
Status run_sql(sqlite3* db, std::string_view sql);

// Compiles the first statement of the text. RawSqlite "Could not prepare <sql>".
Result<Statement> prepare_statement(sqlite3* db, std::string_view sql);

// Steps the statement until it returns no more rows, then finalizes it. RawSqlite "Stepping through
// <sql>" (or "unknown SQL").
Status step_until_done(Statement statement);

// The path as the connection will open it. Refused with ArgumentError "Invalid path: " and the
// path's quoted form when it is not UTF-8, holds a NUL, or begins with "file:" (such a name would
// choose its own file, VFS or mode through SQLite's URI names, whatever its path says).
Result<std::string> validate_database_path(std::string_view path);

// Opens with the default VFS and `flags`, SQLITE_OPEN_URI taken out. The build reads URI names
// whatever the flags say, so it is validate_database_path that keeps "file:" names out. RawSqlite
// "Could not open database <path>".
Result<Connection> open_database(const std::string& path, int flags);

// An open transaction on one connection: committed by commit_transaction, rolled back when dropped
// while still open.
class TransactionGuard {
 public:
  explicit TransactionGuard(sqlite3* db) : db_(db) {}
  TransactionGuard(TransactionGuard&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  TransactionGuard& operator=(TransactionGuard&&) = delete;
  TransactionGuard(const TransactionGuard&) = delete;
  TransactionGuard& operator=(const TransactionGuard&) = delete;
  ~TransactionGuard() { rollback_if_open(); }

  sqlite3* connection() const { return db_; }
  bool open() const { return db_ != nullptr; }

  // Runs "ROLLBACK" when still open; its failure is dropped (the first failure is what callers show).
  void rollback_if_open();

 private:
  friend Status commit_transaction(TransactionGuard guard);
  sqlite3* db_;  // null once committed or rolled back
};

// "BEGIN" on a connection in autocommit mode; otherwise ArgumentError "Connection already in
// transaction", with nothing run.
Result<TransactionGuard> begin_transaction(sqlite3* db);

// Closes the guard and runs "COMMIT". When COMMIT fails and SQLite kept the transaction open (after
// BUSY, or a deferred constraint), it is rolled back before COMMIT's error returns, so that the
// connection never stays wedged inside a transaction nobody owns.
Status commit_transaction(TransactionGuard guard);

}  // namespace ostrel::client
