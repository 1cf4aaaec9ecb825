// The pool on real database files: how open_connection_pool sets its connections up, what a writer
// release tells the watchers, and what a lease given back inside a transaction leaves behind.
#include "ostrel/pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "pool_fixture.hpp"

namespace ostrel::client {
namespace {

using testing::PoolFileTest;
using testing::query_int;
using testing::query_text;

// watch_all reads pool_, so it comes after open_pool. The lease that created the tables is back by
// then, and the watcher hears nothing of it.
class PoolTest : public PoolFileTest {
 protected:
  // A stream, so that the watcher is unregistered when the test lets it go.
  TableChangeStream watch_all() { return TableChangeStream(register_table_watcher(pool_->watchers(), AllTables{})); }
};

TEST_F(PoolTest, WriterCarriesItsFourPragmasAndEveryReaderIsQueryOnly) {
  open_pool();
  {
    ConnectionLease writer = lease(true);
    sqlite3* db = writer.connection();
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");
    // 6291456 bytes are 6 * 1024 * 1024, or 6 MiB. A negative cache_size counts KiB instead of
    // pages, so -51200 below is 50 MiB.
    EXPECT_EQ(query_int(db, "PRAGMA journal_size_limit"), 6291456);
    EXPECT_EQ(query_int(db, "PRAGMA busy_timeout"), 30000);
    EXPECT_EQ(query_int(db, "PRAGMA cache_size"), -51200);
    EXPECT_EQ(query_int(db, "PRAGMA query_only"), 0);
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), 0);
    // Commits on its own, outside any transaction, and leaves the single row that every reader
    // must count below.
    EXPECT_TRUE(run_sql(db, "INSERT INTO orders(total) VALUES (5)"));
  }
  std::vector<ConnectionLease> readers;
  // All readers are held at once, so each lease is a different connection and none is checked
  // twice.
  for (int i = 0; i < kPoolReaderCount; ++i) readers.push_back(lease(false));
  for (const ConnectionLease& reader : readers) {
    sqlite3* db = reader.connection();
    EXPECT_FALSE(reader.holds_writer());
    EXPECT_EQ(query_int(db, "PRAGMA query_only"), 1);
    // A second barrier beside query_only: the connection itself was opened read-only. SQLite
    // answers 1 for read-only and 0 for writable.
    EXPECT_EQ(sqlite3_db_readonly(db, "main"), 1);
    EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");  // the file's mode, seen by all
    EXPECT_EQ(query_int(db, "SELECT count(*) FROM orders"), 1);
    EXPECT_FALSE(run_sql(db, "INSERT INTO orders(total) VALUES (6)"));
  }
  EXPECT_EQ(pool_->free_reader_count(), 0u);
}

// Every SQLite connection to ":memory:" has a database of its own, so a separate reader would
// never see table t. Read leases therefore get the writer.
TEST_F(PoolTest, MemoryNameGivesOneConnectionServingReadsAndWrites) {
  auto opened = open_connection_pool(":memory:");
  ASSERT_TRUE(opened) << opened.error().display();
  pool_ = *opened;
  EXPECT_FALSE(pool_->has_readers());
  sqlite3* writer = nullptr;
  {
    // This lease must end before the read lease below is asked for, or that call would wait
    // forever for the same connection.
    ConnectionLease w = lease(true);
    writer = w.connection();
    ASSERT_TRUE(run_sql(writer, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  }
  ConnectionLease r = lease(false);
  EXPECT_TRUE(r.holds_writer());
  EXPECT_EQ(r.connection(), writer);
  EXPECT_EQ(query_int(r.connection(), "SELECT count(*) FROM t"), 1);
}

TEST_F(PoolTest, FailuresToOpenMakeNoPool) {
  // Opens fine, but is no database: the writer's first PRAGMA fails after the writer was opened.
  const std::string garbage = (dir_ / "garbage.db").string();
  std::FILE* f = std::fopen(garbage.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // 64 times 28 characters make 1792 bytes, enough for SQLite to read a header and reject it. An
  // empty file would pass as a new database.
  for (int i = 0; i < 64; ++i) std::fputs("not a database file at all. ", f);
  std::fclose(f);
  struct Case {
    std::string path;
    std::string display_prefix;
  };
  // SQLite creates a missing file but not a missing directory, so the first case fails on opening.
  // In the last, the length 8 keeps the zero byte and what follows it (4 + 1 + 3); without it the
  // string would end at "till".
  const std::vector<Case> cases = {
      {(dir_ / "missing" / "till.db").string(), "SQLite: Could not open database"},
      {garbage, "SQLite: Could not run PRAGMA journal_mode = WAL failed with NOTADB"},
      {"file:" + path(), "invalid argument: Invalid path: "},
      {std::string("till\0.db", 8), "invalid argument: Invalid path: "},
  };
  for (const Case& c : cases) {
    auto opened = open_connection_pool(c.path);
    ASSERT_FALSE(opened) << c.path;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the text begins with the prefix.
    EXPECT_EQ(opened.error().display().rfind(c.display_prefix, 0), 0u) << opened.error().display();
  }
  // Nothing here has called open_pool, so the file would exist only if the refused "file:" form
  // had created it.
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// The connections an opening handed to its setup, in order; the one at `failing_setup_at` (counted
// from 1) is refused.
std::vector<sqlite3*> set_up_connections;
// 0 refuses none, because the count is at least 1 when it is compared.
std::size_t failing_setup_at = 0;
// Its state outlives a single opening, so a test resets both variables before each one. The
// connection is recorded before the check, which puts the refused one in the list too.
Status record_setup(sqlite3* db) {
  set_up_connections.push_back(db);
  if (set_up_connections.size() == failing_setup_at) return std::unexpected(raw_sqlite_error(SQLITE_AUTH));
  return {};
}

TEST_F(PoolTest, SetupRunsOnEveryConnectionAndItsFailureIsTheOpenings) {
  set_up_connections.clear();
  failing_setup_at = 0;
  auto opened = open_connection_pool(path(), record_setup);
  ASSERT_TRUE(opened) << opened.error().display();
  pool_ = *opened;
  std::set<sqlite3*> leased;
  std::vector<ConnectionLease> held;
  held.push_back(lease(true));
  for (int i = 0; i < kPoolReaderCount; ++i) held.push_back(lease(false));
  for (const ConnectionLease& one : held) leased.insert(one.connection());
  EXPECT_EQ(set_up_connections.size(), 1u + kPoolReaderCount);
  // Together with the size check, equal sets mean that each of the six connections was set up
  // exactly once; the order is not compared.
  EXPECT_EQ(std::set<sqlite3*>(set_up_connections.begin(), set_up_connections.end()), leased);
  // The leases go back before the pool is dropped, so the second opening starts with none of these
  // connections in use.
  held.clear();
  pool_.reset();

  // Refused on the second reader: the opening fails with the setup's error and goes no further.
  set_up_connections.clear();
  // The writer is set up first and the readers follow, so 3 is the second reader.
  failing_setup_at = 3;
  auto failed = open_connection_pool(path(), record_setup);
  ASSERT_FALSE(failed);
  const auto* raw = std::get_if<RawSqlite>(&failed.error().kind());
  ASSERT_NE(raw, nullptr) << failed.error().debug();
  EXPECT_EQ(raw->code, SQLITE_AUTH);
  // The refused connection is the last one recorded: no setup was tried after it.
  EXPECT_EQ(set_up_connections.size(), 3u);
}

TEST_F(PoolTest, CommitNotifiesOnceWithTheChangedNames) {
  open_pool();
  auto watcher = watch_all();
  // Both inserts belong to one transaction on one lease. The watcher is told as that lease is
  // released, so the result is there once write() returns and no wait is needed.
  write("BEGIN; INSERT INTO orders(total) VALUES (1); INSERT INTO orders_line_items(order_id) VALUES (1); COMMIT;");
  EXPECT_EQ(take_table_changes(watcher.watcher()), (TableSet{"orders", "orders_line_items"}));
  { ConnectionLease idle = lease(true); }
  // Taking the changes emptied the watcher, and a writer lease that changed nothing adds nothing.
  EXPECT_EQ(take_table_changes(watcher.watcher()), std::nullopt);
}

TEST_F(PoolTest, RollbackNotifiesNobody) {
  open_pool();
  auto watcher = watch_all();
  write("BEGIN; INSERT INTO orders(total) VALUES (1); ROLLBACK;");
  EXPECT_EQ(take_table_changes(watcher.watcher()), std::nullopt);
}

// Stands in for the extension's function: 'install' succeeds, 'get' answers as the case says.
void fake_update_hooks(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const std::string op = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string answer = static_cast<const char*>(sqlite3_user_data(ctx));
  // "NULL" is a marker for an SQL NULL, not text to return. 'install' gives NULL in every case, so
  // just the later 'get' differs.
  if (op == "install" || answer == "NULL") {
    sqlite3_result_null(ctx);
  } else if (answer == "ERROR") {
    sqlite3_result_error(ctx, "get failed", -1);
  } else {
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because `answer` is a local
    // string that ends with this call.
    sqlite3_result_text(ctx, answer.c_str(), -1, SQLITE_TRANSIENT);
  }
}

// The answers cover an SQL NULL, an SQL error, text that is no JSON, an array holding a number, an
// object in place of an array, and a good array with text after it. None may be reported, not even
// in part.
TEST_F(PoolTest, FailingChangedTablesNotifyNobodyAndStillFreeTheWriter) {
  for (const char* answer : {"NULL", "ERROR", "not json", "[1]", "{\"orders\":1}", "[\"orders\"] x"}) {
    SCOPED_TRACE(answer);
    open_pool();
    auto watcher = watch_all();
    {
      ConnectionLease writer = lease(true);
      // Replaces the function on this connection alone, so every round needs a new pool. The cast
      // only fits the void* parameter; the fake just reads the text.
      ASSERT_EQ(sqlite3_create_function_v2(writer.connection(), "ostrel_update_hooks", 1, SQLITE_UTF8,
                                           const_cast<char*>(answer), fake_update_hooks, nullptr, nullptr, nullptr),
                SQLITE_OK);
      ASSERT_TRUE(run_sql(writer.connection(), "INSERT INTO orders(total) VALUES (1)"));
    }
    // The insert is committed, but the writer's release could not learn which tables changed, so
    // the watcher stays empty. The row count below shows that the commit itself stands.
    EXPECT_EQ(take_table_changes(watcher.watcher()), std::nullopt);
    EXPECT_TRUE(pool_->writer_is_free());
    ConnectionLease again = lease(true);
    EXPECT_EQ(query_int(again.connection(), "SELECT count(*) FROM orders"), 1);
    again.release();
    pool_.reset();
    // The next round's open_pool creates the same tables and would fail on a file that already has
    // them. The lease and the pool are gone before the files are removed.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
  }
}

// Without the rollback on release, the next writer inherited the open transaction: its
// begin_transaction was refused, and its commit reported the abandoned rows as its own.
TEST_F(PoolTest, WriterGivenBackMidTransactionIsRolledBackUnheard) {
  open_pool();
  auto watcher = watch_all();
  {
    ConnectionLease writer = lease(true);
    ASSERT_TRUE(run_sql(writer.connection(), "BEGIN; INSERT INTO orders(total) VALUES (7);"));
  }
  EXPECT_EQ(take_table_changes(watcher.watcher()), std::nullopt);
  {
    ConnectionLease writer = lease(true);
    // SQLite refuses a BEGIN inside an open transaction, so success here proves that the release
    // ended the last one.
    auto tx = begin_transaction(writer.connection());
    ASSERT_TRUE(tx) << tx.error().display();
    EXPECT_EQ(query_int(writer.connection(), "SELECT count(*) FROM orders"), 0);
    ASSERT_TRUE(commit_transaction(std::move(*tx)));
  }
  // An empty commit reports nothing. Had the abandoned insert's table name been kept, it would
  // surface here.
  EXPECT_EQ(take_table_changes(watcher.watcher()), std::nullopt);
}

// Without the rollback, the reader kept its snapshot and the next lessee read stale rows.
TEST_F(PoolTest, ReaderGivenBackInsideReadTransactionSeesLaterCommits) {
  open_pool();
  auto writer = open_database(path(), SQLITE_OPEN_READWRITE);
  auto reader = open_database(path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(writer && reader);
  // With one reader in the pool, the second read lease must get the connection that was given back
  // inside a transaction. The vector is filled by moves, since an initializer list would copy.
  auto pool = create_connection_pool(std::move(*writer), [&] {
    std::vector<Connection> v;
    v.push_back(std::move(*reader));
    return v;
  }());
  {
    ConnectionLease r = runtime::block_on(lease_connection(pool, false));
    ASSERT_TRUE(run_sql(r.connection(), "BEGIN"));
    // A plain BEGIN takes no snapshot yet; this first read does, and fixes the count at 0 for as
    // long as the transaction stays open.
    EXPECT_EQ(query_int(r.connection(), "SELECT count(*) FROM orders"), 0);
  }
  {
    ConnectionLease w = runtime::block_on(lease_connection(pool, true));
    ASSERT_TRUE(run_sql(w.connection(), "INSERT INTO orders(total) VALUES (3)"));
  }
  ConnectionLease r = runtime::block_on(lease_connection(pool, false));
  // Non-zero means that no transaction is open, so the count below reads the newest commit and
  // finds the row.
  EXPECT_NE(sqlite3_get_autocommit(r.connection()), 0);
  EXPECT_EQ(query_int(r.connection(), "SELECT count(*) FROM orders"), 1);
}

}  // namespace
}  // namespace ostrel::client
