// The page's statements on a connection set up as the bridge's pools set theirs up: whatever would
// open, create or write a file other than the database is refused, inside the database's own folder
// as much as outside it, and no file is made; everything else runs as it did.
#include "other_files.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cells.hpp"
#include "ostrel/sql.hpp"
#include "statement.hpp"
#include "test_support/scratch_dir.hpp"

namespace bridge {
namespace {

using testing::integer;
using testing::text;

constexpr const char* kNotAuthorized = "SQLite: not authorized";
// VACUUM INTO is refused while it runs, when it attaches its output, and SQLite then reports the
// code's own text.
constexpr const char* kDenied = "SQLite: authorization denied";

std::set<std::string> files_in(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

class OtherFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened =
        ostrel::client::open_database((own_ / "till.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
    auto installed = internal::refuse_other_files(db_.get());
    ASSERT_TRUE(installed) << installed.error().display();
  }

  // The page's display text of the statement's failure; empty when it ran.
  std::string outcome(std::string sql, std::vector<SqliteValue> params = {}) {
    auto result = execute_sql(ExecuteSql{0, std::move(sql), std::move(params)}, db_.get());
    return result ? std::string() : result.error().display();
  }

  test_support::ScratchDir own_{"bridge-own-folder"};
  test_support::ScratchDir elsewhere_{"bridge-elsewhere"};
  ostrel::client::Connection db_;
};

TEST_F(OtherFilesTest, EveryWayToAnotherFileIsRefusedAndMakesNone) {
  struct Form {
    const char* name;
    std::string sql;  // "{}" stands for the file's path
    bool as_parameter;
    const char* refusal;
  };
  const std::vector<Form> forms = {
      {"attach", "ATTACH '{}' AS other", false, kNotAuthorized},
      {"attach uri", "ATTACH 'file:{}?mode=rwc' AS other", false, kNotAuthorized},
      {"attach uri with vfs", "ATTACH 'file:{}?vfs=unix-dotfile&mode=rwc' AS other", false, kNotAuthorized},
      // A name from a parameter is not known while the statement is prepared.
      {"attach parameter", "ATTACH ? AS other", true, kNotAuthorized},
      {"vacuum into", "VACUUM INTO '{}'", false, kDenied},
      {"vacuum into uri with vfs", "VACUUM INTO 'file:{}?vfs=unix-dotfile'", false, kDenied},
      {"vacuum into parameter", "VACUUM INTO ?", true, kDenied},
      // Off already: SQLite refuses it on a connection that has not turned extension loading on.
      {"load extension", "SELECT load_extension('{}')", false, kNotAuthorized},
  };
  for (const std::filesystem::path& folder : {elsewhere_.path(), own_.path()}) {
    for (const Form& form : forms) {
      const std::string file = (folder / (std::string(form.name) + ".db")).string();
      std::string sql = form.sql;
      if (const auto at = sql.find("{}"); at != std::string::npos) sql.replace(at, 2, file);
      std::vector<SqliteValue> params;
      if (form.as_parameter) params.push_back(text(file));
      EXPECT_EQ(outcome(sql, std::move(params)), form.refusal) << form.name << " in " << folder;
    }
  }
  // Detaching needs a database attached: the one the rule lets through.
  ASSERT_EQ(outcome("ATTACH '' AS scratch"), "");
  EXPECT_EQ(outcome("DETACH scratch"), kNotAuthorized);

  EXPECT_EQ(files_in(elsewhere_.path()), std::set<std::string>{});
  EXPECT_EQ(files_in(own_.path()), std::set<std::string>{"till.db"});
}

TEST_F(OtherFilesTest, ThePagesOwnStatementsRunAsBefore) {
  const std::vector<std::string> statements = {
      "CREATE TABLE t(x)",
      "INSERT INTO t VALUES (1), (2)",
      "CREATE TEMP TRIGGER t_added AFTER INSERT ON t BEGIN SELECT 1; END",
      "PRAGMA user_version = 3",
      "DELETE FROM t WHERE x = 2",
      // Builds its copy in a database attached under the empty name.
      "VACUUM",
      // That private temporary database, which names no file.
      "ATTACH '' AS scratch",
      "CREATE TABLE scratch.s AS SELECT x FROM main.t",
  };
  for (const std::string& sql : statements) EXPECT_EQ(outcome(sql), "") << sql;
  const std::string check =
      "SELECT (SELECT x FROM t), (SELECT x FROM scratch.s), user_version FROM pragma_user_version";
  auto read = execute_sql(ExecuteSql{0, check, {}}, db_.get());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->rows, (std::vector<SqliteRow>{{integer(1), integer(1), integer(3)}}));
}

}  // namespace
}  // namespace bridge
