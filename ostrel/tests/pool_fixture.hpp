// A pool opened on the test's database file the way the program opens one, with small helpers for
// what the pool tests read back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ostrel/pool.hpp"
#include "runtime/runtime.hpp"
#include "test_support/ostrel/engine_file.hpp"

namespace ostrel::client::testing {

class PoolFileTest : public test_support::EngineFileTest {
 protected:
  void TearDown() override {
    pool_.reset();
    EngineFileTest::TearDown();
  }

  // The pool of the file with the tables `schema` creates (through a writer lease).
  void open_pool(const char* schema =
                     "CREATE TABLE orders(id INTEGER PRIMARY KEY, total INTEGER);"
                     "CREATE TABLE orders_line_items(id INTEGER PRIMARY KEY, order_id INTEGER);") {
    auto opened = open_connection_pool(path());
    ASSERT_TRUE(opened) << opened.error().display();
    pool_ = std::move(*opened);
    ConnectionLease writer = lease(true);
    ASSERT_TRUE(run_sql(writer.connection(), schema));
  }

  ConnectionLease lease(bool write) { return runtime::block_on(lease_connection(pool_, write)); }

  // Runs `sql` on a writer lease, which is then released.
  void write(const std::string& sql) {
    ConnectionLease writer = lease(true);
    Status ran = run_sql(writer.connection(), sql);
    ASSERT_TRUE(ran) << ran.error().display();
  }

  std::shared_ptr<ConnectionPool> pool_;
};

// The first column of the first row of `sql`, as an integer.
inline long long query_int(sqlite3* db, const char* sql) {
  auto stmt = prepare_statement(db, sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt) return -1;
  EXPECT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW) << sql;
  return sqlite3_column_int64(stmt->get(), 0);
}

inline std::string query_text(sqlite3* db, const char* sql) {
  auto stmt = prepare_statement(db, sql);
  EXPECT_TRUE(stmt) << stmt.error().display();
  if (!stmt || sqlite3_step(stmt->get()) != SQLITE_ROW) return "<no row>";
  const unsigned char* text = sqlite3_column_text(stmt->get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "<null>";
}

}  // namespace ostrel::client::testing
