// A database opened the way the program opens one: the engine loaded, the pool of a fresh file, an
// HTTP client, the database object, its actors spawned and their handles dropped.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/try.hpp"
#include "db/state.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"
#include "test_support/orders_schema.hpp"
#include "test_support/ostrel/engine_file.hpp"

namespace test_support {

class DatabaseTest : public EngineFileTest {
 protected:
  // The actors end on a runtime thread after the last SyncDatabase has gone, and the connections
  // close with their state; the folder goes only once the test holds the last reference to the pool
  // and has closed them itself.
  void TearDown() override {
    close();
    EngineFileTest::TearDown();
  }

  void close() {
    database_.reset();
    if (pool_) {
      EXPECT_TRUE(test_support::eventually([&] { return pool_.use_count() == 1; })) << "the pool outlived its database";
      pool_.reset();
    }
  }

  // Opens the database on the test's file, or on `file` in its folder; with `spawn` false the
  // actors are left to the test.
  void open(ostrel::client::Schema schema = ostrel::client::schema_from_json(kOrdersSchema), bool spawn = true,
            const std::string& file = "") {
    close();
    auto pool = ostrel::client::open_connection_pool(file.empty() ? path() : (dir_ / file).string());
    ASSERT_TRUE(pool) << pool.error().display();
    http::ClientOptions http_options;
    http_options.keepalive_idle = std::chrono::seconds(1);
    pool_ = *pool;
    ostrel::client::SyncEnvironment environment(ostrel::client::make_http_client(http_options), *pool,
                                                ostrel::client::runtime_timer());
    database_.emplace(ostrel::client::new_sync_database(std::move(environment), std::move(schema)));
    if (spawn) ostrel::client::spawn_sync_actors(ostrel::client::create_sync_actors(*database_));
  }

  ostrel::client::SyncDatabase& database() { return *database_; }
  ostrel::client::DatabaseState& state() { return *database_->state(); }

  // The writer, leased without waiting for the initialisation (as only the initialisation may).
  ostrel::client::ConnectionLease raw_writer() {
    return runtime::block_on(ostrel::client::lease_connection(state().environment.pool, /*write=*/true));
  }

  std::optional<ostrel::client::SyncDatabase> database_;
  std::shared_ptr<ostrel::client::ConnectionPool> pool_;  // the last pool opened
};

// Counts the statements a connection starts, by their SQL text. REQUIRES: the connection outlives
// the trace and is idle when the trace goes.
struct StatementTrace {
  std::vector<std::string> statements;
  std::mutex lock;
  sqlite3* traced = nullptr;

  ~StatementTrace() {
    if (traced) sqlite3_trace_v2(traced, 0, nullptr, nullptr);
  }
  void install(sqlite3* db) {
    traced = db;
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* self, void*, void* sql) {
          auto* trace = static_cast<StatementTrace*>(self);
          std::lock_guard guard(trace->lock);
          trace->statements.emplace_back(static_cast<const char*>(sql));
          return 0;
        },
        this);
  }
  std::size_t count(std::string_view sql) {
    std::lock_guard guard(lock);
    return static_cast<std::size_t>(std::count(statements.begin(), statements.end(), sql));
  }
  std::size_t total() {
    std::lock_guard guard(lock);
    return statements.size();
  }
};

inline long long count_rows(sqlite3* db, const std::string& sql) {
  auto stmt = ostrel::client::prepare_statement(db, sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt || sqlite3_step(stmt->get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt->get(), 0);
}

// Completes the oldest queued transaction, as a connector that uploaded it would.
inline runtime::Task<ostrel::client::Status> complete_first(ostrel::client::SyncDatabase database) {
  ostrel::client::CrudCursor cursor(database);
  QUORVEL_CO_TRY_ASSIGN(std::optional<ostrel::client::CrudTransaction> tx,
                        co_await ostrel::client::next_crud_transaction(cursor));
  if (!tx) co_return ostrel::client::Status();
  runtime::Task<ostrel::client::Status> completing = ostrel::client::complete(std::move(*tx), std::nullopt);
  co_return co_await std::move(completing);
}

}  // namespace test_support
