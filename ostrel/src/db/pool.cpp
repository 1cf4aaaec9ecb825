#include "ostrel/pool.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/try.hpp"
#include "sync/records.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

// A lessee may give a connection back inside a transaction. Left open, it would carry its writes
// (or its read snapshot) over to the next lessee, who never asked for it.
void roll_back_if_in_transaction(sqlite3* db) {
  if (db != nullptr && sqlite3_get_autocommit(db) == 0) (void)run_sql(db, "ROLLBACK");
}

// The names of the tables changed by the transactions committed since the previous call.
Result<TableSet> changed_tables_of(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement statement, prepare_statement(db, "SELECT ostrel_update_hooks('get');"));
  const int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
  const unsigned char* text = sqlite3_column_text(statement.get(), 0);
  if (text == nullptr) return std::unexpected(raw_sqlite_error(5000));
  auto names = read_changed_tables(reinterpret_cast<const char*>(text));
  if (!names) return std::unexpected(json_conversion_error(std::move(names.error())));
  return TableSet(**names);
}

}  // namespace

bool ConnectionPool::writer_is_free() const { return writer_.try_lock().has_value(); }

ConnectionLease& ConnectionLease::operator=(ConnectionLease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::move(other.pool_);
    reader_ = std::move(other.reader_);
    writer_ = std::move(other.writer_);
  }
  return *this;
}

void ConnectionLease::release_writer() noexcept {
  sqlite3* db = writer_->get();
  // Rolled back before the changed tables are read, so nobody hears of tables whose writes vanished.
  roll_back_if_in_transaction(db);
  // Failures are dropped: a release never fails its holder, and the writer must be freed.
  if (Result<TableSet> changed = changed_tables_of(db); changed && !changed->empty()) {
    auto shared = std::make_shared<const TableSet>(std::move(*changed));
    notify_table_watchers(*pool_->watchers(), shared);
  }
  writer_.unlock();
}

void ConnectionLease::release() noexcept {
  if (!pool_) return;
  if (writer_.owns_lock()) {
    release_writer();
  } else if (reader_) {
    if (!pool_->readers_) fatal("should send connection into pool");
    roll_back_if_in_transaction(reader_.get());
    pool_->readers_->push(std::move(reader_));
  }
  pool_.reset();
}

Status install_update_hooks(sqlite3* db) { return run_sql(db, "SELECT ostrel_update_hooks('install');"); }

namespace {

runtime::AsyncMutex<Connection> writer_with_hooks(Connection writer) {
  if (Status installed = install_update_hooks(writer.get()); !installed) {
    fatal("could not install update hook: " + installed.error().display());
  }
  return runtime::AsyncMutex<Connection>(std::move(writer));
}

}  // namespace

std::shared_ptr<ConnectionPool> create_connection_pool(Connection writer, std::vector<Connection> readers) {
  runtime::AsyncMutex<Connection> mutex = writer_with_hooks(std::move(writer));
  runtime::UnboundedQueue<Connection> queue;
  for (Connection& reader : readers) queue.push(std::move(reader));
  return std::make_shared<ConnectionPool>(std::move(mutex), std::move(queue));
}

std::shared_ptr<ConnectionPool> single_connection_pool(Connection connection) {
  return std::make_shared<ConnectionPool>(writer_with_hooks(std::move(connection)), std::nullopt);
}

runtime::Task<ConnectionLease> lease_connection(std::shared_ptr<ConnectionPool> pool, bool write) {
  if (!write && pool->readers_) {
    Connection reader = co_await pool->readers_->receive();
    co_return ConnectionLease(std::move(pool), std::move(reader));
  }
  runtime::AsyncMutex<Connection>::Guard guard = co_await pool->writer_.lock();
  co_return ConnectionLease(std::move(pool), std::move(guard));
}

}  // namespace ostrel::client
