// The SQL helpers on real database files: their context texts, the transaction guard, and the
// refusals that keep a database name from choosing another file or VFS.
#include "ostrel/sql.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support/scratch_dir.hpp"

namespace ostrel::client {
namespace {

// Runs the SQL helpers against a real SQLite file that each fixture test opens anew in its own
// scratch directory. SetUp opens the connection and makes the one-column table t; a test then
// writes through run_sql, a prepared statement or a transaction guard, and count() tells which
// rows survived. The transaction state belongs to that one connection, so a guard has to end
// before the next begin can succeed. The path test at the end needs no database and calls
// validate_database_path directly.
class SqlHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database((dir_ / "db.sqlite").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
    ASSERT_TRUE(run_sql(db_.get(), "CREATE TABLE t(x INTEGER)"));
  }
  void TearDown() override { db_ = Connection(); }

  // SELECT count(*) yields exactly one row even for an empty table, so a single step must give
  // SQLITE_ROW. The checks are EXPECT because ASSERT macros need a function returning void.
  int count() {
    auto stmt = prepare_statement(db_.get(), "SELECT count(*) FROM t");
    EXPECT_TRUE(stmt);
    EXPECT_EQ(sqlite3_step(stmt->get()), SQLITE_ROW);
    return sqlite3_column_int(stmt->get(), 0);
  }

  test_support::ScratchDir dir_{"ostrel-sql"};
  // Declared after dir_, so it is destroyed before it: the connection goes first, then the
  // directory its file is in.
  Connection db_;
};

TEST_F(SqlHelpersTest, FailuresSayWhatTheClientWasDoing) {
  auto prepared = prepare_statement(db_.get(), "SELECT nope()");
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error().display(), "SQLite: Could not prepare SELECT nope() failed with ERROR");

  auto ran = run_sql(db_.get(), "INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().display(), "SQLite: Could not run INSERT INTO missing VALUES (1) failed with ERROR");

  ASSERT_TRUE(run_sql(db_.get(), "CREATE TABLE u(k TEXT UNIQUE); INSERT INTO u VALUES ('a')"));
  auto dup = prepare_statement(db_.get(), "INSERT INTO u VALUES ('a')");
  ASSERT_TRUE(dup);
  // Extended codes are off by default, and without them the step below would report plain
  // CONSTRAINT (19) instead of CONSTRAINT_UNIQUE (2067).
  sqlite3_extended_result_codes(db_.get(), 1);
  auto stepped = step_until_done(std::move(*dup));
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().display(),
            "SQLite: Stepping through INSERT INTO u VALUES ('a') failed with CONSTRAINT_UNIQUE");

  // SQLITE_OPEN_CREATE makes a missing file but not missing directories, hence CANTOPEN.
  auto opened = open_database((dir_ / "no" / "such" / "dir.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(),
            "SQLite: Could not open database " + (dir_ / "no" / "such" / "dir.db").string() + " failed with CANTOPEN");
}

TEST_F(SqlHelpersTest, StepUntilDoneRunsThroughEveryRow) {
  ASSERT_TRUE(run_sql(db_.get(), "CREATE TABLE log(n INTEGER)"));
  ASSERT_TRUE(run_sql(db_.get(), "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN INSERT INTO log VALUES (NEW.x); END"));
  // RETURNING makes the INSERT produce one result row for each inserted row, so the helper has to
  // step past five SQLITE_ROW results before it reaches SQLITE_DONE.
  auto stmt = prepare_statement(db_.get(), "INSERT INTO t SELECT value FROM generate_series(1, 5) RETURNING x");
  if (!stmt) {  // generate_series is not in every build: a recursive CTE does the same
    stmt = prepare_statement(db_.get(),
                             "WITH RECURSIVE s(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM s WHERE v < 5) "
                             "INSERT INTO t SELECT v FROM s RETURNING x");
  }
  ASSERT_TRUE(stmt) << stmt.error().display();
  ASSERT_TRUE(step_until_done(std::move(*stmt)));
  EXPECT_EQ(count(), 5);
}

int count_statements(unsigned, void* context, void*, void*) {
  ++*static_cast<int*>(context);
  return 0;
}

TEST_F(SqlHelpersTest, ANestedBeginIsRefusedWithNothingRun) {
  // The guard must stay in a variable: dropping it would end the transaction and the second begin
  // would be allowed.
  auto outer = begin_transaction(db_.get());
  ASSERT_TRUE(outer);
  int traced = 0;
  // Tracing starts after the outer BEGIN, so that statement is not counted.
  sqlite3_trace_v2(db_.get(), SQLITE_TRACE_STMT, count_statements, &traced);
  auto inner = begin_transaction(db_.get());
  // Tracing must stop before the test ends: traced is destroyed before outer, whose rollback would
  // otherwise make the callback write to a dead int.
  sqlite3_trace_v2(db_.get(), 0, nullptr, nullptr);
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().display(), "invalid argument: Connection already in transaction");
  EXPECT_EQ(traced, 0);
}

TEST_F(SqlHelpersTest, ADroppedGuardRollsBackAndACommittedOneKeeps) {
  {
    auto tx = begin_transaction(db_.get());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run_sql(db_.get(), "INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(count(), 0);
  // Nonzero means no transaction is open, so the guard did more than hide the row.
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);

  auto tx = begin_transaction(db_.get());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(run_sql(db_.get(), "INSERT INTO t VALUES (2)"));
  ASSERT_TRUE(commit_transaction(std::move(*tx)));
  EXPECT_EQ(count(), 1);
}

// A COMMIT that fails on a deferred foreign-key violation leaves SQLite inside the transaction; the
// helper rolls it back, so the next writer can begin and the half-done rows are gone.
TEST_F(SqlHelpersTest, AFailedCommitLeavesTheConnectionInAutocommit) {
  ASSERT_TRUE(run_sql(db_.get(),
                      "PRAGMA foreign_keys = ON;"
                      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                      "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)"));
  auto tx = begin_transaction(db_.get());
  ASSERT_TRUE(tx);
  // Row 3 breaks no rule itself; its absence afterwards shows that the whole transaction was
  // undone, not just the bad child.
  ASSERT_TRUE(run_sql(db_.get(), "INSERT INTO t VALUES (3); INSERT INTO child VALUES (42)"));
  auto committed = commit_transaction(std::move(*tx));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().display(), "SQLite: Could not run COMMIT failed with CONSTRAINT");
  EXPECT_NE(sqlite3_get_autocommit(db_.get()), 0);
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(begin_transaction(db_.get()));
}

TEST(DatabasePathTest, NamesThatAreNotPlainPathsAreRefused) {
  struct Case {
    std::string path;
    std::string display;
  };
  // The explicit length 6 keeps the NUL inside the string; built from the bare literal it would
  // end after "a".
  const std::vector<Case> refused = {
      {std::string("a\0b.db", 6), "invalid argument: Invalid path: \"a\\0b.db\""},
      {"bad\xff.db", "invalid argument: Invalid path: \"bad\xff.db\""},
      {"file:till.db?vfs=unix-none&mode=ro", "invalid argument: Invalid path: \"file:till.db?vfs=unix-none&mode=ro\""},
  };
  for (const auto& c : refused) {
    auto checked = validate_database_path(c.path);
    ASSERT_FALSE(checked) << c.path;
    EXPECT_EQ(checked.error().display(), c.display);
  }
  // The drive letter and :memory: show that a colon alone is no reason to refuse a name.
  for (const std::string ok : {"/tmp/till/zentic-desk.db", ":memory:", "relative/file-name.db", "C:\\Users\\till.db"}) {
    auto checked = validate_database_path(ok);
    ASSERT_TRUE(checked) << ok;
    EXPECT_EQ(*checked, ok);
  }
}

}  // namespace
}  // namespace ostrel::client
