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
#include "ostrel_test/engine_file.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"

namespace ostrel::client::testing {

// A small till schema in the page's own text form.
inline constexpr const char* kOrdersSchema =
    R"({"tables":[{"name":"orders","view_name":"orders","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"total","type":"INTEGER"},{"name":"note","type":"TEXT"}],"indexes":[],)"
    R"("include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false}],"raw_tables":[]})";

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
  void open(Schema schema = schema_from_json(kOrdersSchema), bool spawn = true, const std::string& file = "") {
    close();
    auto pool = open_connection_pool(file.empty() ? path() : (dir_ / file).string());
    ASSERT_TRUE(pool) << pool.error().display();
    http::ClientOptions http_options;
    http_options.keepalive_idle = std::chrono::seconds(1);
    pool_ = *pool;
    SyncEnvironment environment(make_http_client(http_options), *pool, runtime_timer());
    database_.emplace(new_sync_database(std::move(environment), std::move(schema)));
    if (spawn) spawn_sync_actors(create_sync_actors(*database_));
  }

  SyncDatabase& database() { return *database_; }
  DatabaseState& state() { return *database_->state(); }

  // The writer, leased without waiting for the initialisation (as only the initialisation may).
  ConnectionLease raw_writer() {
    return runtime::block_on(lease_connection(state().environment.pool, /*write=*/true));
  }

  std::optional<SyncDatabase> database_;
  std::shared_ptr<ConnectionPool> pool_;  // the last pool opened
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
  auto stmt = prepare_statement(db, sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt || sqlite3_step(stmt->get()) != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt->get(), 0);
}

// Completes the oldest queued transaction, as a connector that uploaded it would.
inline runtime::Task<Status> complete_first(SyncDatabase database) {
  CrudCursor cursor(database);
  QUORVEL_CO_TRY_ASSIGN(std::optional<CrudTransaction> tx, co_await next_crud_transaction(cursor));
  if (!tx) co_return Status();
  runtime::Task<Status> completing = complete(std::move(*tx), std::nullopt);
  co_return co_await std::move(completing);
}

}  // namespace ostrel::client::testing
