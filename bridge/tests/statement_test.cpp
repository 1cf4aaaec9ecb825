// The page's statements on real SQLite connections, without the sync engine's extension: which texts
// run, what cells come back, the exact failure texts, and what the connection reports afterwards.
#include "statement.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cells.hpp"
#include "ostrel/sql.hpp"
#include "test_support/scratch_dir.hpp"

namespace bridge {

// GoogleTest finds this by argument-dependent lookup when it prints cells of a failed comparison,
// so it has to stay outside the unnamed namespace below. The switch goes by the position of the
// alternative in the variant, so reordering the alternatives means reordering the cases. A blob
// shows only its size: two different blobs of equal length look the same in a failure message.
void PrintTo(const SqliteValue& v, std::ostream* os) {
  switch (v.value.index()) {
    case 0: *os << "Text(\"" << std::get<0>(v.value) << "\")"; break;
    case 1: *os << "Integer(" << std::get<1>(v.value) << ")"; break;
    case 2: *os << "Real(" << std::get<2>(v.value) << ")"; break;
    case 3: *os << "Blob(" << std::get<3>(v.value).size() << " bytes)"; break;
    default: *os << "Null";
  }
}

namespace {

using ostrel::client::Connection;
using ostrel::client::OstrelError;

using testing::blob;
using testing::integer;
using testing::null;
using testing::real;
using testing::text;

// A function that returns a value cannot use ASSERT, so a failed open is recorded and an empty
// Connection comes back. Callers follow with ASSERT_TRUE on it before they take the handle. The
// streamed error() is evaluated only when the expectation fails.
Connection open(const std::string& name, int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) {
  auto opened = ostrel::client::open_database(name, flags);
  EXPECT_TRUE(opened) << opened.error().display();
  return opened ? std::move(*opened) : Connection();
}

// Goes straight to sqlite3_exec and not through execute_sql, so setup does not depend on the code
// under test and may hold several statements, as kSchema does. The ASSERT returns from this helper
// only; the calling test carries on.
void run(sqlite3* db, const char* sql) {
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
}

// The page sees the display text; the kind is always Sqlite, and the debug form, which is what a
// log would carry, never repeats the page's SQL.
std::string failure_text(const OstrelError& error, const std::string& sql) {
  EXPECT_TRUE(std::holds_alternative<ostrel::client::Sqlite>(error.kind())) << error.debug();
  // An empty sql switches the search off. It has to, because find("") matches at position 0 and
  // would fail for any debug text. Callers may also pass just a keyword such as "INSERT", which is
  // stricter than searching for the whole statement.
  if (!sql.empty()) {
    EXPECT_EQ(error.debug().find(sql), std::string::npos) << error.debug();
  }
  return error.display();
}

ExecuteSql sql_request(std::string sql, std::vector<SqliteValue> params = {}) {
  return ExecuteSql{0, std::move(sql), std::move(params)};
}

// The text is copied into the request because the failure message still needs it, while the values
// are moved. On failure the test goes on with a default result, so callers should not index its
// rows without looking.
ExecuteSqlResult must_run(sqlite3* db, std::string sql, std::vector<SqliteValue> params = {}) {
  auto result = execute_sql(sql_request(sql, std::move(params)), db);
  EXPECT_TRUE(result) << sql << ": " << result.error().display();
  return result ? std::move(*result) : ExecuteSqlResult{};
}

// The argument is pasted in after FROM, so it may carry a WHERE clause as well as a table name.
// The -1 for anything but one row covers a failed query and can never equal a real count.
std::int64_t count_rows(sqlite3* db, const std::string& table) {
  const ExecuteSqlResult r = must_run(db, "SELECT count(*) FROM " + table);
  return r.rows.size() == 1 ? std::get<std::int64_t>(r.rows[0][0].value) : -1;
}

// Every case runs on a fresh in-memory connection holding these tables.
constexpr const char* kSchema =
    "CREATE TABLE u(k TEXT UNIQUE);"
    "INSERT INTO u VALUES ('a');"
    "CREATE TABLE cells(v);";

// An empty error marks a case that must succeed, and only then are columns and rows compared. In a
// failing case they are left empty and ignored.
struct StatementCase {
  const char* name;
  std::string sql;
  std::vector<SqliteValue> params;
  std::vector<std::string> columns;  // when it succeeds
  std::vector<SqliteRow> rows;
  std::string error;  // the whole display text; empty when it succeeds
};

TEST(StatementTest, TextsAndValuesGiveTheseCellsOrTheseFailures) {
  // Sequences of one, two, three and four bytes: 14 bytes in all but 8 characters, which is what
  // SQL length() counts for the multibyte case.
  const std::string wide = "k\xc3\xa4se \xe2\x82\xac \xf0\x9d\x84\x9e";
  // Expected texts can be traced by hand. In "SELECT 1; SELEC 2" the remainder keeps its leading
  // blank, hence the two spaces in the message and offset 1. Bytes 41 e2 82 are an A and the start
  // of a three-byte sequence, so the text is incomplete from index 1; in 42 ed a0 80 the bytes
  // after the B would encode a surrogate, so it is invalid there. SQL length() stops at a NUL,
  // which is why "a\0b" has length 1 though all three bytes come back. An unnamed result column is
  // called by its expression as typed.
  const std::vector<StatementCase> cases = {
      // One statement, whatever follows it when that is nothing.
      {"trailing semicolon and blank", "SELECT 1; ", {}, {"1"}, {{integer(1)}}, ""},
      {"trailing comments and semicolons", "SELECT 1; -- done\n /* really */ ;;", {}, {"1"}, {{integer(1)}}, ""},
      {"leading comment", "-- first\nSELECT 2 AS two", {}, {"two"}, {{integer(2)}}, ""},
      {"two statements", "SELECT 1; SELECT 2", {}, {}, {}, "SQLite: Multiple statements provided"},
      {"two statements after empty ones", "SELECT 1;; ; SELECT 2", {}, {}, {}, "SQLite: Multiple statements provided"},
      // A remainder that does not compile fails with its own error, offset counted within it.
      {"broken remainder",
       "SELECT 1; SELEC 2",
       {},
       {},
       {},
       "SQLite: near \"SELEC\": syntax error in  SELEC 2 at offset 1"},
      {"remainder naming an unknown function",
       "SELECT 1;SELECT nope()",
       {},
       {},
       {},
       "SQLite: no such function: nope in SELECT nope() at offset 7"},
      {"syntax error", "SELEC 1", {}, {}, {}, "SQLite: near \"SELEC\": syntax error in SELEC 1 at offset 0"},
      // SQLite gives some preparation failures no offset; those read as any other refusal.
      {"unknown table", "INSERT INTO missing VALUES (1)", {}, {}, {}, "SQLite: no such table: missing"},
      {"incomplete input", "SELECT (1", {}, {}, {}, "SQLite: incomplete input"},
      // Binding walks the values against the largest parameter index.
      {"two parameters", "SELECT ? + ?", {integer(1), integer(2)}, {"? + ?"}, {{integer(3)}}, ""},
      {"one value short",
       "SELECT ? + ?",
       {integer(1)},
       {},
       {},
       "SQLite: Wrong number of parameters passed to query. Got 1, needed 2"},
      {"one value over",
       "SELECT ? + ?",
       {integer(1), integer(2), integer(3)},
       {},
       {},
       "SQLite: Wrong number of parameters passed to query. Got 3, needed 2"},
      {"two values over still say three",
       "SELECT ? + ?",
       {integer(1), integer(2), integer(3), integer(4)},
       {},
       {},
       "SQLite: Wrong number of parameters passed to query. Got 3, needed 2"},
      {"no parameters, no values", "SELECT 1", {}, {"1"}, {{integer(1)}}, ""},
      {"no parameters, one value",
       "SELECT 1",
       {integer(1)},
       {},
       {},
       "SQLite: Wrong number of parameters passed to query. Got 1, needed 0"},
      {"numbered parameters skip a position",
       "SELECT ?1, ?3",
       {text("a"), text("b"), text("c")},
       {"?1", "?3"},
       {{text("a"), text("c")}},
       ""},
      {"numbered parameters count to the largest",
       "SELECT ?1, ?3",
       {text("a"), text("c")},
       {},
       {},
       "SQLite: Wrong number of parameters passed to query. Got 2, needed 3"},
      {"named parameters bind in order",
       "SELECT :b, :a",
       {integer(7), integer(8)},
       {":b", ":a"},
       {{integer(7), integer(8)}},
       ""},
      // No statement at all compiles to nothing, which fails when it is stepped.
      {"empty text", "", {}, {}, {}, "SQLite: bad parameter or other API misuse"},
      {"blanks and a comment", "  -- nothing here\n", {}, {}, {}, "SQLite: bad parameter or other API misuse"},
      {"semicolons only", " ; ;", {}, {}, {}, "SQLite: bad parameter or other API misuse"},
      {"empty text with a value",
       "",
       {integer(1)},
       {},
       {},
       "SQLite: Wrong number of parameters passed to query. Got 1, needed 0"},
      // Cells by storage class, and values back as they went in.
      {"every storage class",
       "SELECT NULL AS n, -7 AS i, 1.5 AS r, 'abc' AS t, x'00ff' AS b",
       {},
       {"n", "i", "r", "t", "b"},
       {{null(), integer(-7), real(1.5), text("abc"), blob({0x00, 0xff})}},
       ""},
      {"the blob of byte ff", "SELECT x'ff'", {}, {"x'ff'"}, {{blob({0xff})}}, ""},
      {"empty text and empty blob are not null",
       "SELECT ?, ?, typeof(?1), typeof(?2)",
       {text(""), blob({})},
       {"?", "?", "typeof(?1)", "typeof(?2)"},
       {{text(""), blob({}), text("text"), text("blob")}},
       ""},
      {"null parameter", "SELECT ? IS NULL", {null()}, {"? IS NULL"}, {{integer(1)}}, ""},
      {"integer limits",
       "SELECT ?, ?",
       {integer(std::numeric_limits<std::int64_t>::min()), integer(std::numeric_limits<std::int64_t>::max())},
       {"?", "?"},
       {{integer(std::numeric_limits<std::int64_t>::min()), integer(std::numeric_limits<std::int64_t>::max())}},
       ""},
      {"reals", "SELECT ?, ? * 2", {real(1e300), real(-0.25)}, {"?", "? * 2"}, {{real(1e300), real(-0.5)}}, ""},
      {"text by its byte length",
       "SELECT ?, length(?1)",
       {text(std::string("a\0b", 3))},
       {"?", "length(?1)"},
       {{text(std::string("a\0b", 3)), integer(1)}},
       ""},
      {"multibyte text", "SELECT ?, length(?1)", {text(wide)}, {"?", "length(?1)"}, {{text(wide), integer(8)}}, ""},
      {"several rows in order",
       "SELECT value FROM (SELECT 3 AS value UNION ALL SELECT 1 UNION ALL SELECT 2)",
       {},
       {"value"},
       {{integer(3)}, {integer(1)}, {integer(2)}},
       ""},
      {"no rows keeps the columns", "SELECT k, rowid FROM u WHERE k = 'none'", {}, {"k", "rowid"}, {}, ""},
      {"a statement without result columns", "CREATE TABLE fresh(x)", {}, {}, {}, ""},
      // A TEXT cell must be UTF-8; a failure after some rows returns none of them.
      {"blob cast to text",
       "SELECT CAST(x'ff' AS TEXT)",
       {},
       {},
       {},
       "SQLite: Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 0"},
      {"text cut short in the second column",
       "SELECT 'ok', CAST(x'41e282' AS TEXT)",
       {},
       {},
       {},
       "SQLite: Conversion error from type Text at index: 1, incomplete utf-8 byte sequence from index 1"},
      {"bad text in a later row",
       "SELECT CAST(b AS TEXT) FROM (SELECT x'41' AS b UNION ALL SELECT x'42eda080')",
       {},
       {},
       {},
       "SQLite: Conversion error from type Text at index: 0, invalid utf-8 sequence of 1 bytes from index 1"},
      {"bad bytes stay fine as a blob",
       "SELECT x'42eda080'",
       {},
       {"x'42eda080'"},
       {{blob({0x42, 0xed, 0xa0, 0x80})}},
       ""},
      // Refusals without an offset carry the connection's message.
      {"unique constraint", "INSERT INTO u VALUES (?)", {text("a")}, {}, {}, "SQLite: UNIQUE constraint failed: u.k"},
      {"runtime error of a function", "SELECT json('{')", {}, {}, {}, "SQLite: malformed JSON"},
      // These connections never loaded the sync engine; nothing above needed it.
      {"the engine's functions are absent",
       "SELECT ostrel_update_hooks('get')",
       {},
       {},
       {},
       "SQLite: no such function: ostrel_update_hooks in SELECT ostrel_update_hooks('get') at offset 7"},
  };
  for (const StatementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, since some cases create tables or try inserts and must not
    // affect the next one.
    Connection db = open(":memory:");
    // Without a connection the rest cannot run, and this ends the whole test, not just the one
    // case.
    ASSERT_TRUE(db);
    run(db.get(), kSchema);
    auto result = execute_sql(sql_request(c.sql, c.params), db.get());
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().display();
      // The expectation above does not stop the test, so the result is checked again before it is
      // dereferenced.
      if (result) {
        EXPECT_EQ(result->column_names, c.columns);
        EXPECT_EQ(result->rows, c.rows);
        // Each row must be as wide as the header. With no rows this checks nothing, and the column
        // comparison stands alone.
        for (const SqliteRow& row : result->rows) EXPECT_EQ(row.size(), result->column_names.size());
      }
    } else {
      EXPECT_FALSE(result);
      if (!result) {
        EXPECT_EQ(failure_text(result.error(), c.sql), c.error);
      }
    }
    // Given a null statement, sqlite3_next_stmt returns the first one the connection still holds,
    // so null means all were finalized. The result is still alive here, which shows that it holds
    // no statement open either.
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr) << "a statement was left unfinalized";
  }
}

// SQLite's limits refuse in the preparation (without an offset) and in the binding; the texts are the
// connection's messages for those very failures.
TEST(StatementTest, LimitsRefuseWithTheConnectionsMessage) {
  Connection db = open(":memory:");
  ASSERT_TRUE(db);
  // The statement below is 28 bytes long, so a limit of 20 refuses it before it is parsed.
  sqlite3_limit(db.get(), SQLITE_LIMIT_SQL_LENGTH, 20);
  auto long_sql = execute_sql(sql_request("SELECT 1 + 1 + 1 + 1 + 1 + 1"), db.get());
  ASSERT_FALSE(long_sql);
  EXPECT_EQ(failure_text(long_sql.error(), ""), "SQLite: statement too long");

  // Raised again so that the length of a value is the only tight limit for the next part.
  sqlite3_limit(db.get(), SQLITE_LIMIT_SQL_LENGTH, 1000000);
  sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, 30);  // SQLite's smallest
  // One byte over the limit of 30. "SELECT ?" itself compiles, so the refusal comes from the
  // binding. Text and blob are both tried because SQLite binds them through separate calls.
  for (const SqliteValue& big : {text(std::string(31, 'x')), blob(Blob(31, 0x01))}) {
    auto bound = execute_sql(sql_request("SELECT ?", {big}), db.get());
    ASSERT_FALSE(bound);
    EXPECT_EQ(failure_text(bound.error(), ""), "SQLite: string or blob too big");
  }
  EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
}

// A failure of its own leaves the connection's message behind; a later failure that SQLite reports
// without setting the connection's error must not borrow it.
TEST(StatementTest, AFailureWithoutItsOwnMessageGetsTheCodesStandardText) {
  Connection db = open(":memory:");
  ASSERT_TRUE(db);
  // Has to come first: it puts a syntax error on the connection, which is the message the next
  // failure could wrongly pick up.
  ASSERT_FALSE(execute_sql(sql_request("SELEC 1"), db.get()));
  // Empty text compiles to a null statement. Stepping that returns SQLITE_MISUSE, and with no
  // statement there is no connection on which SQLite could record a message, so the text has to be
  // derived from the code alone.
  auto empty = execute_sql(sql_request(""), db.get());
  ASSERT_FALSE(empty);
  EXPECT_EQ(failure_text(empty.error(), ""), "SQLite: bad parameter or other API misuse");
}

// Runs each test on a database file, because a second connection to ":memory:" would get a
// database of its own and could not meet the first one's locks or rows. Every test starts with an
// empty table t and ends with a check that no statement is left on db_.
class StatementFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "till.db").string();
    db_ = open(path_);
    // A fatal failure here skips the test body, but TearDown still runs, which is why that looks
    // at db_ before using it.
    ASSERT_TRUE(db_);
    // INTEGER PRIMARY KEY makes id the rowid itself, so the tests can compare last_insert_rowid
    // with id. NOT NULL gives the batch test a second kind of constraint to break.
    run(db_.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL)");
  }
  void TearDown() override {
    if (db_) {
      EXPECT_EQ(sqlite3_next_stmt(db_.get(), nullptr), nullptr) << "a statement was left unfinalized";
    }
    db_ = Connection();
  }

  // Declared before db_ and so destroyed after it: the connection is closed before the directory
  // object goes away.
  test_support::ScratchDir dir_{"bridge-statement"};
  std::string path_;
  Connection db_;
};

TEST_F(StatementFileTest, AutocommitFollowsTheTransactionAndAFailedStepLeavesItOpen) {
  const ExecuteSqlResult begin = must_run(db_.get(), "BEGIN IMMEDIATE");
  // The flag describes the connection after the statement has run, so BEGIN already reports false
  // and COMMIT below reports true.
  EXPECT_FALSE(begin.is_autocommit);
  EXPECT_TRUE(begin.column_names.empty());
  EXPECT_TRUE(begin.rows.empty());

  must_run(db_.get(), "INSERT INTO t VALUES (1, 'kept')");
  // Repeats id 1. SQLite's default conflict handling undoes only the failing statement, so the
  // first row and the open transaction both survive.
  auto failed = execute_sql(sql_request("INSERT INTO t VALUES (1, 'again')"), db_.get());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failure_text(failed.error(), "INSERT"), "SQLite: UNIQUE constraint failed: t.id");
  EXPECT_FALSE(must_run(db_.get(), "SELECT 1").is_autocommit) << "a failed statement must not end the transaction";

  EXPECT_TRUE(must_run(db_.get(), "COMMIT").is_autocommit);
  EXPECT_EQ(count_rows(db_.get(), "t"), 1);

  EXPECT_FALSE(must_run(db_.get(), "BEGIN").is_autocommit);
  must_run(db_.get(), "INSERT INTO t VALUES (2, 'gone')");
  EXPECT_TRUE(must_run(db_.get(), "ROLLBACK").is_autocommit);
  // Still the one row from the first transaction; row 2 went with the rollback.
  EXPECT_EQ(count_rows(db_.get(), "t"), 1);
}

TEST_F(StatementFileTest, ChangesAndRowidAreTheConnectionsAndOutliveASelect) {
  // An explicit id of 41 cannot be confused with the rowid 1 that an empty table would hand out by
  // itself.
  const ExecuteSqlResult insert = must_run(db_.get(), "INSERT INTO t VALUES (41, ?)", {text("first")});
  EXPECT_EQ(insert.changes, 1u);
  EXPECT_EQ(insert.last_insert_rowid, 41);
  EXPECT_TRUE(insert.is_autocommit);

  const ExecuteSqlResult select = must_run(db_.get(), "SELECT id, name FROM t");
  // SQLite does not reset its change counter for a SELECT, so the insert's 1 is still there.
  EXPECT_EQ(select.changes, 1u);
  EXPECT_EQ(select.last_insert_rowid, 41);
  EXPECT_EQ(select.rows, (std::vector<SqliteRow>{{integer(41), text("first")}}));

  must_run(db_.get(), "INSERT INTO t(name) VALUES ('second'), ('third')");
  // The two inserted rows took ids 42 and 43, one above the largest each time. With 41 that makes
  // three rows for the update to change.
  const ExecuteSqlResult update = must_run(db_.get(), "UPDATE t SET name = name || '!'");
  EXPECT_EQ(update.changes, 3u);
  EXPECT_EQ(update.last_insert_rowid, 43) << "an update inserts nothing and keeps the earlier rowid";
  // Neither BEGIN nor ROLLBACK touches the counter, so the update's 3 shows through both.
  EXPECT_EQ(must_run(db_.get(), "BEGIN").changes, 3u);
  EXPECT_EQ(must_run(db_.get(), "ROLLBACK").changes, 3u);

  // What another user of the connection did last is what the page sees.
  run(db_.get(), "DELETE FROM t WHERE id > 41");
  // Rows 42 and 43 were deleted through sqlite3_exec, past execute_sql, and still count here: the
  // value is read from the connection and not kept per request.
  EXPECT_EQ(must_run(db_.get(), "SELECT 1").changes, 2u);
}

TEST_F(StatementFileTest, BatchRunsOncePerListAndKeepsWhatRanBeforeAFailure) {
  // The table is empty, so the three runs get ids 1, 2 and 3.
  const ExecuteBatch three{0, "INSERT INTO t(name) VALUES (?)", {{text("a")}, {text("b")}, {text("c")}}};
  auto ran = execute_batch(three, db_.get());
  ASSERT_TRUE(ran) << ran.error().display();
  EXPECT_EQ(ran->changes, 1u) << "the last run only";
  EXPECT_EQ(ran->last_insert_rowid, 3);
  EXPECT_EQ(must_run(db_.get(), "SELECT id, name FROM t ORDER BY id").rows,
            (std::vector<SqliteRow>{{integer(1), text("a")}, {integer(2), text("b")}, {integer(3), text("c")}}));

  // Nothing runs: the connection's earlier values come back.
  must_run(db_.get(), "UPDATE t SET name = 'z' WHERE id < 3");
  // No lists at all, so no insert. The 2 below comes from the update of ids 1 and 2, and rowid 3
  // is left from the batch before.
  auto none = execute_batch(ExecuteBatch{0, "INSERT INTO t(name) VALUES (?)", {}}, db_.get());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->changes, 2u);
  EXPECT_EQ(none->last_insert_rowid, 3);
  EXPECT_EQ(count_rows(db_.get(), "t"), 3);

  // In each of these cases the first list is good, the second fails and the third must never run.
  struct Failing {
    const char* name;
    std::vector<std::vector<SqliteValue>> params;
    std::string error;
  };
  const std::vector<Failing> failing = {
      {"constraint",
       {{integer(10), text("kept")}, {integer(10), text("refused")}, {integer(12), text("never")}},
       "SQLite: UNIQUE constraint failed: t.id"},
      {"not null",
       {{integer(10), text("kept")}, {integer(11), null()}, {integer(12), text("never")}},
       "SQLite: NOT NULL constraint failed: t.name"},
      {"too many values",
       {{integer(10), text("kept")}, {integer(11), text("b"), text("c")}, {integer(12), text("x")}},
       "SQLite: Wrong number of parameters passed to query. Got 3, needed 2"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.name);
    // Frees id 10 again. Otherwise the next case would already fail on its first list, with the
    // wrong error.
    run(db_.get(), "DELETE FROM t");
    auto batch = execute_batch(ExecuteBatch{0, "INSERT INTO t VALUES (?, ?)", f.params}, db_.get());
    ASSERT_FALSE(batch);
    EXPECT_EQ(failure_text(batch.error(), "INSERT"), f.error);
    // Row 10 shows that the batch does not take back earlier runs, and the absence of row 12 that
    // it stops at the first failure. A caller who wants all or nothing has to open a transaction
    // around it.
    EXPECT_EQ(must_run(db_.get(), "SELECT id, name FROM t").rows,
              (std::vector<SqliteRow>{{integer(10), text("kept")}}));
  }
}

TEST_F(StatementFileTest, BatchPreparesLikeASingleStatement) {
  struct Failing {
    const char* name;
    ExecuteBatch batch;
    std::string error;
  };
  // The last case passes one empty list, not zero lists, so there is one run, and that run is what
  // fails.
  const std::vector<Failing> failing = {
      {"two statements",
       {0, "INSERT INTO t(name) VALUES (?); SELECT 1", {{text("a")}}},
       "SQLite: Multiple statements provided"},
      {"syntax error", {0, "INSERT INTO t(name) VALUES (?", {{text("a")}}}, "SQLite: incomplete input"},
      {"nothing to run", {0, " ; ", {{}}}, "SQLite: bad parameter or other API misuse"},
  };
  for (const Failing& f : failing) {
    SCOPED_TRACE(f.name);
    auto batch = execute_batch(f.batch, db_.get());
    ASSERT_FALSE(batch);
    EXPECT_EQ(failure_text(batch.error(), f.batch.sql), f.error);
  }
  // The first case holds a valid INSERT before its second statement, so a count of zero shows that
  // the refusal came before anything ran.
  EXPECT_EQ(count_rows(db_.get(), "t"), 0);

  // Rows a batch's statement returns are dropped; the runs still happen.
  const ExecuteBatch returning_batch{0, "INSERT INTO t(name) VALUES (?) RETURNING id", {{text("a")}, {text("b")}}};
  auto returning = execute_batch(returning_batch, db_.get());
  ASSERT_TRUE(returning) << returning.error().display();
  EXPECT_EQ(returning->last_insert_rowid, 2);
  EXPECT_EQ(count_rows(db_.get(), "t"), 2);
}

TEST_F(StatementFileTest, EmptyTextAndEmptyBlobAreStoredAsThemselves) {
  // Columns without a declared type convert nothing, so typeof reports the storage class exactly
  // as it was bound.
  run(db_.get(), "CREATE TABLE kinds(a, b)");
  must_run(db_.get(), "INSERT INTO kinds VALUES (?, ?)", {text(""), blob({})});
  // The same two values in swapped order, so that both calls and both columns see an empty text
  // and an empty blob. An empty container may have a null data pointer, and SQLite binds NULL for
  // a null pointer whatever the length; this is the mix-up the test watches for.
  auto batch = execute_batch(ExecuteBatch{0, "INSERT INTO kinds VALUES (?, ?)", {{blob({}), text("")}}}, db_.get());
  ASSERT_TRUE(batch) << batch.error().display();
  EXPECT_EQ(must_run(db_.get(), "SELECT a, b, typeof(a), typeof(b) FROM kinds ORDER BY rowid").rows,
            (std::vector<SqliteRow>{{text(""), blob({}), text("text"), text("blob")},
                                    {blob({}), text(""), text("blob"), text("text")}}));
  EXPECT_EQ(count_rows(db_.get(), "kinds WHERE a IS NULL OR b IS NULL"), 0);
}

// The refusals that need a second connection on the same file: a reader that may not write, and a
// writer that finds the file locked.
TEST_F(StatementFileTest, ReadOnlyAndBusyConnectionsRefuseWithTheirMessages) {
  Connection reader = open(path_, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  auto write = execute_sql(sql_request("INSERT INTO t(name) VALUES ('x')"), reader.get());
  ASSERT_FALSE(write);
  EXPECT_EQ(failure_text(write.error(), "INSERT"), "SQLite: attempt to write a readonly database");

  Connection other = open(path_);
  ASSERT_TRUE(other);
  // With no timeout a locked file is reported at once instead of after a wait.
  sqlite3_busy_timeout(other.get(), 0);
  // IMMEDIATE takes the write lock straight away, where a plain BEGIN would wait for the first
  // write. The lock has to be held until both attempts of the other connection are over.
  must_run(db_.get(), "BEGIN IMMEDIATE");
  auto busy = execute_sql(sql_request("BEGIN IMMEDIATE"), other.get());
  ASSERT_FALSE(busy);
  EXPECT_EQ(failure_text(busy.error(), "BEGIN"), "SQLite: database is locked");
  // Outside a transaction the insert needs the same lock for itself, so it is refused just as the
  // explicit BEGIN was.
  auto busy_batch = execute_batch(ExecuteBatch{0, "INSERT INTO t(name) VALUES (?)", {{text("x")}}}, other.get());
  ASSERT_FALSE(busy_batch);
  EXPECT_EQ(failure_text(busy_batch.error(), "INSERT"), "SQLite: database is locked");
  must_run(db_.get(), "COMMIT");
  EXPECT_EQ(count_rows(db_.get(), "t"), 0);
  // TearDown looks only at db_, so the two extra connections are checked here.
  EXPECT_EQ(sqlite3_next_stmt(reader.get(), nullptr), nullptr);
  EXPECT_EQ(sqlite3_next_stmt(other.get(), nullptr), nullptr);
}

// The count of live statements, read from inside each statement by a function of its own: one while
// the page's statement runs, and none once the call has returned on every path out of it.
void live_statements(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(live_statement_count()));
}
// A length of -1 makes SQLite read the message up to its terminating NUL.
void fail_here(sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_error(context, "failed here", -1); }

TEST(StatementTest, AStatementIsCountedWhileItLivesAndNotAfterAnyWayOut) {
  struct CountCase {
    const char* name;
    std::string sql;
    std::vector<std::vector<SqliteValue>> params;  // one list: ExecuteSql; more: ExecuteBatch
    std::string outcome;                           // the cells of the one row, or the failure's display text
  };
  // In the batch case each run stores the live count plus its value: 1 + 0 and 1 + 10 give "1 11".
  // A second statement alive during the second run would have made that 12.
  const std::vector<CountCase> cases = {
      {"one statement", "SELECT live_statements()", {{}}, "1"},
      {"with parameters", "SELECT live_statements() + ?", {{integer(0)}}, "1"},
      {"a second statement", "SELECT live_statements(); SELECT 2", {{}}, "SQLite: Multiple statements provided"},
      {"a remainder that does not compile",
       "SELECT live_statements(); SELEC 2",
       {{}},
       "SQLite: near \"SELEC\": syntax error in  SELEC 2 at offset 1"},
      {"no compile", "SELECT nope()", {{}}, "SQLite: no such function: nope in SELECT nope() at offset 7"},
      {"values short",
       "SELECT live_statements() + ?",
       {{}},
       "SQLite: Wrong number of parameters passed to query. Got 0, needed 1"},
      {"a failing step", "SELECT live_statements(), fail_here()", {{}}, "SQLite: failed here"},
      {"nothing to compile", " ; ", {{}}, "SQLite: bad parameter or other API misuse"},
      {"a batch", "INSERT INTO seen VALUES (live_statements() + ?)", {{integer(0)}, {integer(10)}}, "1 11"},
      {"a batch failing on its second list",
       "INSERT INTO seen VALUES (live_statements() + ?)",
       {{integer(0)}, {}},
       "SQLite: Wrong number of parameters passed to query. Got 0, needed 1"},
  };
  // The count takes no connection, so a statement left over from elsewhere in the process would
  // shift every expected value. Starting from zero rules that out.
  ASSERT_EQ(live_statement_count(), 0u);
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connection db = open(":memory:");
    ASSERT_TRUE(db);
    run(db.get(), "CREATE TABLE seen(v)");
    for (const auto& [name, function] :
         {std::pair{"live_statements", &live_statements}, std::pair{"fail_here", &fail_here}}) {
      // Functions are registered per connection, so this is repeated for each new one. The 0 means
      // no arguments, and the null step and final callbacks make them scalar functions.
      ASSERT_EQ(sqlite3_create_function(db.get(), name, 0, SQLITE_UTF8, nullptr, function, nullptr, nullptr),
                SQLITE_OK);
    }
    std::string outcome;
    // The number of lists picks the call, so a batch case needs at least two lists; with one it
    // would go through execute_sql.
    if (c.params.size() == 1) {
      auto result = execute_sql(sql_request(c.sql, c.params.front()), db.get());
      outcome =
          result ? std::to_string(std::get<std::int64_t>(result->rows.at(0).at(0).value)) : result.error().display();
    } else {
      auto result = execute_batch(ExecuteBatch{0, c.sql, c.params}, db.get());
      if (result) {
        // Reading back afterwards does not disturb the numbers, since they were stored while the
        // inserts ran. Binding the loop to a member of the temporary result keeps that whole
        // result alive until the loop ends.
        for (const SqliteRow& row : must_run(db.get(), "SELECT v FROM seen").rows) {
          outcome += (outcome.empty() ? "" : " ") + std::to_string(std::get<std::int64_t>(row.at(0).value));
        }
      } else {
        outcome = result.error().display();
      }
    }
    EXPECT_EQ(outcome, c.outcome);
    // Two separate views of the same rule: this is the module's own count, and the next line asks
    // SQLite what the connection still holds. A missed decrement shows only in the first.
    EXPECT_EQ(live_statement_count(), 0u);
    EXPECT_EQ(sqlite3_next_stmt(db.get(), nullptr), nullptr);
  }
}

}  // namespace
}  // namespace bridge
