// A connection for tests, with the engine's extension registered for the whole process.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_core/extension.hpp"

namespace ostrel::core::testing {

class Db {
 public:
  explicit Db(const std::string& path = ":memory:") {
    EXPECT_EQ(register_core_extension(), SQLITE_OK);
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~Db() {
    if (db_ != nullptr) {
      EXPECT_EQ(close(), SQLITE_OK) << sqlite3_errmsg(db_);
    }
  }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* get() const { return db_; }

  // sqlite3_close, not _v2: it refuses while any statement is left.
  int close() {
    const int rc = sqlite3_close(db_);
    if (rc == SQLITE_OK) db_ = nullptr;
    return rc;
  }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // Every row, each cell as text ("NULL" for NULL); a failure is "ERR(<code>): <message>".
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out.push_back({error()});
      return out;
    }
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const auto* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) out.push_back({error()});
    sqlite3_finalize(stmt);
    return out;
  }

  // The first cell of the first row, or the failure.
  std::string scalar(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() || all[0].empty() ? "<no row>" : all[0][0];
  }

  std::string error() const {
    return "ERR(" + std::to_string(sqlite3_extended_errcode(db_)) + "): " + sqlite3_errmsg(db_);
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace ostrel::core::testing
