// The SQLite library as the till builds it: version, compile options and the features the engine uses.
#include <dlfcn.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/scratch_dir.hpp"

namespace {

// One connection to a database file, closed by the destructor. SQLite errors become test failures
// rather than exceptions, so a test goes on after them. Copying is deleted because two owners
// would close the same handle. The close must give SQLITE_OK, which it does not while a statement
// is still unfinalized.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~Db() { EXPECT_EQ(sqlite3_close(db_), SQLITE_OK); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement and returns its rows, each cell as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> query(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is compiled; whatever follows its semicolon is ignored.
    // Use exec() for several statements.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      // A failed prepare leaves the statement null, so there is nothing to finalize.
      return rows;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        // The text belongs to SQLite and lasts only until the next step, so it is copied into the
        // row. Numbers are converted too: an integer 14 arrives as "14".
        auto text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    // The loop ends on an error as well as at the last row. The rows read before an error are
    // still returned.
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }

  std::string scalar(const std::string& sql) {
    auto rows = query(sql);
    // An empty result gives a marker distinct from "NULL", so a comparison fails with a readable
    // value instead of indexing a missing row.
    return rows.empty() || rows[0].empty() ? "<no row>" : rows[0][0];
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    // The message is allocated by SQLite and must go back to its own allocator; freeing null does
    // nothing.
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

class SqliteBuild : public ::testing::Test {
 protected:
  // The same path at each call within a test, so a second connection opened on it sees the tables
  // made through Db.
  std::string path() const { return (dir_ / "test.db").string(); }

  test_support::ScratchDir dir_{"quorvel-sqlite"};
};

TEST_F(SqliteBuild, VersionAndDefaults) {
  Db db(path());
  EXPECT_EQ(db.scalar("SELECT sqlite_version()"), "3.51.3");
  EXPECT_STREQ(sqlite3_libversion(), "3.51.3");
  EXPECT_EQ(db.scalar("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(sqlite3_threadsafe(), 1);  // serialized
  for (const char* option :
       {"ENABLE_FTS3", "ENABLE_FTS3_PARENTHESIS", "ENABLE_FTS5", "ENABLE_RTREE", "ENABLE_DBSTAT_VTAB", "ENABLE_STAT4",
        "ENABLE_COLUMN_METADATA", "ENABLE_API_ARMOR", "SOUNDEX", "USE_URI", "DEFAULT_FOREIGN_KEYS"}) {
    EXPECT_EQ(sqlite3_compileoption_used(option), 1) << option;
  }
}

TEST_F(SqliteBuild, ForeignKeysAreEnforced) {
  Db db(path());
  db.exec("CREATE TABLE parent(id INTEGER PRIMARY KEY); CREATE TABLE child(p INTEGER REFERENCES parent(id));");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM child"), "0");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO child VALUES (42)", nullptr, nullptr, nullptr), SQLITE_CONSTRAINT);
  // sqlite3_exec gives the primary code by default; the extended one tells that the foreign key,
  // not another constraint, refused 42, which has no row in parent.
  EXPECT_EQ(sqlite3_extended_errcode(raw), SQLITE_CONSTRAINT_FOREIGNKEY);
  sqlite3_close(raw);
}

TEST_F(SqliteBuild, FeaturesTheEngineUses) {
  Db db(path());
  // Full-text search, both generations.
  db.exec("CREATE VIRTUAL TABLE docs5 USING fts5(body); INSERT INTO docs5 VALUES ('fresh milk'), ('bread');");
  EXPECT_EQ(db.scalar("SELECT body FROM docs5 WHERE docs5 MATCH 'milk'"), "fresh milk");
  db.exec("CREATE VIRTUAL TABLE docs3 USING fts3(body); INSERT INTO docs3 VALUES ('sugar and salt'), ('salt');");
  // Both rows match the parenthesis, and NOT removes 'sugar and salt', leaving 1. This grouping
  // needs the enhanced query syntax of ENABLE_FTS3_PARENTHESIS.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM docs3 WHERE docs3 MATCH '(sugar OR salt) NOT sugar'"), "1");
  // R*Tree.
  db.exec("CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1); INSERT INTO boxes VALUES (1, 0, 10), (2, 20, 30);");
  // Asks which interval contains 25: 0 to 10 ends too early, 20 to 30 holds it, so the id is 2.
  EXPECT_EQ(db.scalar("SELECT id FROM boxes WHERE x0 <= 25 AND x1 >= 25"), "2");
  // dbstat.
  EXPECT_NE(db.scalar("SELECT count(*) FROM dbstat"), "0");
  // JSON functions.
  EXPECT_EQ(db.scalar("SELECT json_extract('{\"a\":[1,2,{\"b\":\"c\"}]}', '$.a[2].b')"), "c");
  EXPECT_EQ(db.scalar("SELECT json_group_array(value) FROM json_each('[3,1,2]')"), "[3,1,2]");
  EXPECT_EQ(db.scalar("SELECT json_valid('{\"a\":')"), "0");
  // STRICT and WITHOUT ROWID tables.
  db.exec("CREATE TABLE s(id TEXT PRIMARY KEY, n INTEGER) STRICT, WITHOUT ROWID;");
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
  // An ordinary table would store this text in the INTEGER column; STRICT refuses it because it
  // cannot be converted.
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO s VALUES ('a', 'not a number')", nullptr, nullptr, nullptr),
            SQLITE_CONSTRAINT);
  EXPECT_EQ(sqlite3_extended_errcode(raw), SQLITE_CONSTRAINT_DATATYPE);
  sqlite3_close(raw);
  // RETURNING.
  auto rows = db.query("INSERT INTO s VALUES ('b', 7), ('c', 8) RETURNING id, n * 2");
  // Stops the test here if a row is missing, since the checks below index both.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"b", "14"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"c", "16"}));
  // unixepoch('subsec') gives a fractional time close to the system clock.
  double subsec = std::stod(db.scalar("SELECT unixepoch('now', 'subsec')"));
  double whole = std::stod(db.scalar("SELECT unixepoch('now')"));
  // The two times come from separate statements and the second drops its fraction, so they may
  // differ by a second or so even when both are right.
  EXPECT_NEAR(subsec, whole, 2.0);
  EXPECT_EQ(db.scalar("SELECT typeof(unixepoch('subsec'))"), "real");
  // A fixed time makes the fraction exact: 1.250 seconds after the epoch reads as 1.25.
  EXPECT_EQ(db.scalar("SELECT unixepoch('1970-01-01 00:00:01.250', 'subsec')"), "1.25");
}

TEST(SqliteSymbols, AreHiddenFromOtherLibraries) {
  // The executable exports its symbols (ENABLE_EXPORTS), so only hidden visibility keeps SQLite's
  // entry points out of the dynamic symbol table, where WebKit's own SQLite would bind to them.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_open_v2"), nullptr);
  // The lookup covers the loaded shared libraries as well as the executable, so a library
  // exporting this name would also fail the check.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "sqlite3_auto_extension"), nullptr);
}

}  // namespace
