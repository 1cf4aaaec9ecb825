// A database file in a fresh folder for each test, with the engine loaded into every connection
// opened from then on; and a stand-in for the engine's version function.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ostrel/core_extension.hpp"
#include "ostrel/sql.hpp"
#include "test_support/scratch_dir.hpp"

namespace test_support {

class EngineFileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ostrel::client::load_core_extension()); }
  void TearDown() override { db_ = ostrel::client::Connection(); }

  std::string path() const { return (dir_ / "till.db").string(); }

  // Opens db_, read-write, on the test's file.
  void open_connection() {
    auto opened = ostrel::client::open_database(path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(opened) << opened.error().display();
    db_ = std::move(*opened);
  }

  test_support::ScratchDir dir_{"ostrel"};
  ostrel::client::Connection db_;
};

// Makes `db`'s ostrel_core_version answer *answer, or NULL when it is empty. `answer` must outlive
// the connection's use of the function.
inline void answer_core_version(sqlite3* db, const std::optional<std::string>* answer) {
  ASSERT_EQ(sqlite3_create_function(
                db, "ostrel_core_version", 0, SQLITE_UTF8, const_cast<std::optional<std::string>*>(answer),
                [](sqlite3_context* ctx, int, sqlite3_value**) {
                  const auto* text = static_cast<const std::optional<std::string>*>(sqlite3_user_data(ctx));
                  if (*text) {
                    sqlite3_result_text(ctx, (*text)->data(), static_cast<int>((*text)->size()), SQLITE_TRANSIENT);
                  } else {
                    sqlite3_result_null(ctx);
                  }
                },
                nullptr, nullptr),
            SQLITE_OK);
}

}  // namespace test_support
