// CoreError: display texts, result codes, SQLite code names, and the reporting helpers.
#include "error.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "json/error.hpp"
#include "sqlite_util.hpp"
#include "test_db.hpp"

namespace ostrel::core {
namespace {

// An error with the text it displays and the number it reports to SQLite. The codes are written as
// plain numbers, so a wrong constant can't agree with itself.
struct DisplayCase {
  const char* label;
  CoreError error;
  const char* text;
  int code;
};

TEST(CoreError, DisplayTextAndResultCodeOfEveryKind) {
  // Extended codes carry the primary code in the low byte: 2067 is 19 + 8 * 256, a kind of
  // CONSTRAINT, and 3091 is 19 + 12 * 256. The undefined 4242 is already replaced when the error
  // is built, so its text says ABORT and its code is 4, in agreement.
  const DisplayCase cases[] = {
      {"sqlite call, bare", CoreError::sqlite_call(SQLITE_BUSY), "internal SQLite call returned BUSY", 5},
      {"sqlite call, message", CoreError::sqlite_call(SQLITE_CONSTRAINT_UNIQUE, "UNIQUE failed"),
       "internal SQLite call returned CONSTRAINT_UNIQUE: UNIQUE failed", 2067},
      {"sqlite call, context and message", CoreError::sqlite_call(SQLITE_IOERR_SHORT_READ, "disk", "Reading"),
       "Reading: internal SQLite call returned IOERR_SHORT_READ: disk", 522},
      {"sqlite call, null", CoreError::sqlite_call(kResultNull), "internal SQLite call returned NULL", 5000},
      {"sqlite call, undefined code held as abort", CoreError::sqlite_call(4242), "internal SQLite call returned ABORT",
       4},
      {"invalid argument", error_invalid_argument("Expected json object"),
       "invalid argument: Expected json object. cause: unknown", 3091},
      {"invalid argument, json", error_invalid_argument_json(json::Error("trailing characters", {1, 3})),
       "invalid argument: . cause: trailing characters at line 1 column 3", 3091},
      {"invalid state", error_invalid_state("Not in tx"), "invalid state: Not in tx", 21},
      {"sync protocol, bson at an offset",
       CoreError::sync_protocol("invalid binary line", ErrorCause::bson(17, "unexpected end of file")),
       "Sync protocol error: invalid binary line. cause: bson error, at 17: unexpected end of file", 4},
      {"sync protocol, bson without offset",
       CoreError::sync_protocol("invalid binary line", ErrorCause::bson(std::nullopt, "int too large")),
       "Sync protocol error: invalid binary line. cause: bson error at unknown offset: int too large", 4},
      {"invalid local data", error_invalid_local_data_json(json::Error("expected value", {2, 0})),
       "invalid local data: cause: expected value at line 2 column 0", 11},
      {"missing client id", CoreError::missing_client_id(), "No client_id found in ot_kv", 4},
      {"down migration", error_down_migration_version(1), "Down migration failed - version not updated from 1", 4},
      {"internal", CoreError::internal(ErrorCause::unspecified()), "Internal Ostrel error. cause: unknown", 2},
      {"internal, json writer", error_internal_json(json::Error("key must be a string")),
       "Internal Ostrel error. cause: key must be a string", 2},
      {"too old", CoreError::sqlite_too_old("3.43.2", 3043002),
       "Version 0.5.2 of the Ostrel SQLite extension requires SQLite version number 3044000 or later, "
       "but was loaded against 3.43.2 (3043002)",
       4},
      {"not in transaction", error_not_in_transaction(), "This function may only be called in transactions.", 21},
  };
  for (const DisplayCase& c : cases) {
    EXPECT_EQ(c.error.display(), c.text) << c.label;
    EXPECT_EQ(c.error.result_code(), c.code) << c.label;
  }
}

TEST(CoreResultCodeNames, PrimaryExtendedAndOwn) {
  const std::pair<int, const char*> named[] = {
      {0, "OK"},
      {1, "ERROR"},
      {5, "BUSY"},
      {21, "MISUSE"},
      {100, "ROW"},
      {101, "DONE"},
      {2067, "CONSTRAINT_UNIQUE"},
      {522, "IOERR_SHORT_READ"},
      {3091, "CONSTRAINT_DATATYPE"},
      {284, "WARNING_AUTOINDEX"},
      {5000, "NULL"},
  };
  // A code that has a name is held unchanged, extended part included. The assertion comes first
  // because the name is dereferenced after it.
  for (const auto& [code, name] : named) {
    ASSERT_TRUE(result_code_name(code)) << code;
    EXPECT_EQ(*result_code_name(code), name);
    EXPECT_EQ(held_result_code(code), code);
  }
  // The last value, 10241, is ERROR in its low byte with an extended part that has no name. It
  // becomes ABORT too, so an unknown extended code is not cut down to its primary code.
  for (int code : {-1, 99, 4242, 1 | (40 << 8)}) {
    EXPECT_FALSE(result_code_name(code)) << code;
    EXPECT_EQ(held_result_code(code), SQLITE_ABORT) << code;
  }
}

// Every result code the SQLite header defines has its name, so a newer SQLite with new codes
// shows up here rather than as ABORT in an error text.
TEST(CoreResultCodeNames, CoverEveryCodeOfTheSqliteHeader) {
  std::ifstream header(OSTREL_SQLITE_HEADER);
  ASSERT_TRUE(header) << OSTREL_SQLITE_HEADER;
  std::set<std::string> defined;
  // Matches a define whose name after the prefix has only capitals and underscores and is followed
  // by white space. The first group is the name without "SQLITE_", the form in which
  // known_result_codes gives it.
  const std::regex define(R"(^#define SQLITE_([A-Z_]+)\s)");
  bool in_codes = false;
  for (std::string line; std::getline(header, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, define)) continue;
    // The result codes are one stretch of the header, from OK to OK_SYMLINK. Defines before it,
    // such as the version, and after it, such as the open flags, match the pattern as well and
    // must stay out. OK_SYMLINK is inserted before the loop ends.
    if (m[1] == "OK") in_codes = true;
    if (in_codes) defined.insert(m[1]);
    if (m[1] == "OK_SYMLINK") break;
  }
  std::set<std::string> known;
  for (const auto& [code, name] : known_result_codes()) known.insert(std::string(name));
  // A low count means the header was not read as expected, which is clearer to see here than in a
  // difference of two large sets.
  EXPECT_GT(defined.size(), 100u);
  // Equality works both ways: a name the header lacks fails too. That is why the engine's own NULL
  // (5000) can't be among known_result_codes.
  EXPECT_EQ(known, defined);
}

TEST(CoreConnectionErrors, MessagesOfARealConnection) {
  testing::Db db;
  db.exec("CREATE TABLE t(x UNIQUE); INSERT INTO t VALUES (1);");
  // A success leaves "not an error", which counts as no message.
  EXPECT_EQ(error_with_message(db.get(), SQLITE_ERROR).display(), "internal SQLite call returned ERROR");

  // The batch reports the primary code, 19. The extended one is asked from the connection next,
  // before another call on it replaces the stored error.
  const int rc = exec_batch(db.get(), "INSERT INTO t VALUES (1)");
  EXPECT_EQ(rc, SQLITE_CONSTRAINT);
  EXPECT_EQ(error_sqlite_with_context(db.get(), sqlite3_extended_errcode(db.get()), "Inserting").display(),
            "Inserting: internal SQLite call returned CONSTRAINT_UNIQUE: UNIQUE constraint failed: t.x");
  // The code passed in decides: OK is a success even though the last statement on this connection
  // failed.
  EXPECT_TRUE(check_rc(db.get(), SQLITE_OK).has_value());

  // A message that is not UTF-8 is replaced.
  EXPECT_FALSE(prepare(db.get(), "SELECT * FROM \xff\xfe").has_value());
  EXPECT_EQ(connection_message(db.get()), "Conversion error");
}

TEST(CoreConnectionErrors, BatchWithNulRunsNothing) {
  testing::Db db;
  // The length is given because a plain literal would end at the NUL: 18 characters, the NUL and
  // 18 more make 37.
  const std::string batch("CREATE TABLE a(x);\0CREATE TABLE b(x);", 37);
  const int rc = exec_batch(db.get(), batch);
  EXPECT_EQ(rc, SQLITE_NOMEM);
  EXPECT_EQ(error_from_result_code(rc).display(), "internal SQLite call returned NOMEM");
  // The first CREATE TABLE is complete before the NUL, so a count of 0 shows that the batch is
  // refused before any part of it runs.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master"), "0");
}

// The message is allocated by SQLite's allocator, so whoever receives it frees it with
// sqlite3_free. The result code is returned whether or not a message could be set, as the second
// half shows.
TEST(CoreReporting, EntryPointText) {
  char* message = nullptr;
  EXPECT_EQ(report_entry_error(&message, error_from_result_code(SQLITE_BUSY)), SQLITE_BUSY);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "Could not initialize Ostrel: internal SQLite call returned BUSY");
  sqlite3_free(message);

  // A text with a NUL in it is not handed to SQLite at all.
  message = nullptr;
  EXPECT_EQ(report_entry_error(&message, error_invalid_state(std::string("a\0b", 3))), SQLITE_MISUSE);
  EXPECT_EQ(message, nullptr);
}

// A success leaves zErrMsg alone. The first failure fills it, and a later one still returns its
// own code, 3091, but does not replace the text, so the first cause is the one that gets reported.
TEST(CoreReporting, VirtualTableKeepsAnEarlierMessage) {
  sqlite3_vtab vtab{};
  EXPECT_EQ(report_vtab_error(&vtab, {}), SQLITE_OK);
  EXPECT_EQ(vtab.zErrMsg, nullptr);
  EXPECT_EQ(report_vtab_error(&vtab, fail(error_invalid_state("Not in tx"))), SQLITE_MISUSE);
  ASSERT_NE(vtab.zErrMsg, nullptr);
  EXPECT_STREQ(vtab.zErrMsg, "invalid state: Not in tx");
  EXPECT_EQ(report_vtab_error(&vtab, fail(error_invalid_argument("other"))), 3091);
  EXPECT_STREQ(vtab.zErrMsg, "invalid state: Not in tx");
  // SQLite never sees this table, so the test has to free the message itself.
  sqlite3_free(vtab.zErrMsg);
}

}  // namespace
}  // namespace ostrel::core
