// The connection pool of one local database: one writer, used by one holder at a time, and a queue
// of readers, each used by one holder at a time. A holder gets a connection as a ConnectionLease and
// gives it back by dropping it; a writer release tells the table watchers which tables the committed
// transactions changed, before any other writer lease can begin.
//
//   auto pool = create_connection_pool(std::move(writer), std::move(readers));
//   ConnectionLease lease = co_await lease_connection(pool, /*write=*/true);
//   QUORVEL_CO_TRY(run_sql(lease.connection(), "INSERT INTO orders VALUES (1)"));
//   // dropping the lease notifies the watchers of "orders"
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrel/sql.hpp"
#include "ostrel/watch.hpp"
#include "runtime/executor.hpp"
#include "runtime/mutex.hpp"
#include "runtime/queue.hpp"

namespace ostrel::client {

class ConnectionLease;

class ConnectionPool {
 public:
  // Use create_connection_pool or single_connection_pool.
  ConnectionPool(runtime::AsyncMutex<Connection> writer, std::optional<runtime::UnboundedQueue<Connection>> readers)
      : writer_(std::move(writer)), watchers_(std::make_shared<TableWatcherRegistry>()), readers_(std::move(readers)) {}

  const std::shared_ptr<TableWatcherRegistry>& watchers() const { return watchers_; }
  bool has_readers() const { return readers_.has_value(); }

  // For tests and diagnostics: readers waiting in the queue; whether the writer is free right now.
  std::size_t free_reader_count() const { return readers_ ? readers_->size() : 0; }
  bool writer_is_free() const;

 private:
  friend class ConnectionLease;
  friend runtime::Task<ConnectionLease> lease_connection(std::shared_ptr<ConnectionPool> pool, bool write);

  runtime::AsyncMutex<Connection> writer_;
  std::shared_ptr<TableWatcherRegistry> watchers_;
  std::optional<runtime::UnboundedQueue<Connection>> readers_;
};

class ConnectionLease {
 public:
  ConnectionLease(ConnectionLease&& other) noexcept = default;
  ConnectionLease& operator=(ConnectionLease&& other) noexcept;
  ConnectionLease(const ConnectionLease&) = delete;
  ConnectionLease& operator=(const ConnectionLease&) = delete;
  ~ConnectionLease() { release(); }

  sqlite3* connection() const { return writer_ ? writer_->get() : reader_.get(); }
  bool holds_writer() const { return writer_.owns_lock(); }

  // Gives the connection back (what dropping the lease does). A transaction left open is rolled
  // back first. Reports nothing; idempotent.
  void release() noexcept;

 private:
  friend runtime::Task<ConnectionLease> lease_connection(std::shared_ptr<ConnectionPool> pool, bool write);
  ConnectionLease(std::shared_ptr<ConnectionPool> pool, Connection reader)
      : pool_(std::move(pool)), reader_(std::move(reader)) {}
  ConnectionLease(std::shared_ptr<ConnectionPool> pool, runtime::AsyncMutex<Connection>::Guard writer)
      : pool_(std::move(pool)), writer_(std::move(writer)) {}
  void release_writer() noexcept;

  std::shared_ptr<ConnectionPool> pool_;
  Connection reader_;
  runtime::AsyncMutex<Connection>::Guard writer_;
};

// Runs "SELECT ostrel_update_hooks('install');".
Status install_update_hooks(sqlite3* db);

// The writer and at least one reader; readers are leased in the order given.
std::shared_ptr<ConnectionPool> create_connection_pool(Connection writer, std::vector<Connection> readers);

// One connection that serves both read and write leases, which then exclude each other.
std::shared_ptr<ConnectionPool> single_connection_pool(Connection connection);

// Waits for a free reader (write false, pool with readers) or for the writer. Cancellable: a
// cancelled wait takes nothing.
runtime::Task<ConnectionLease> lease_connection(std::shared_ptr<ConnectionPool> pool, bool write);

// What the opener of a pool does to each connection as it opens, before its PRAGMAs and before the
// pool exists: the bridge installs its rule for the page's SQL with it. A failure is the opening's.
using ConnectionSetup = Status (*)(sqlite3* db);

// Opens the connections of a database file: the writer (read-write, create) with its PRAGMAs, then
// five query-only readers. ":memory:" gives one connection in a single-connection pool. On failure
// the connections opened so far are closed.
Result<std::shared_ptr<ConnectionPool>> open_connection_pool(std::string_view path, ConnectionSetup setup = nullptr);

inline constexpr int kPoolReaderCount = 5;

}  // namespace ostrel::client
