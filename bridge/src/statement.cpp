#include "statement.hpp"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/try.hpp"
#include "utf8_fault.hpp"

namespace bridge {
namespace {

using ostrel::client::InnerError;
using ostrel::client::OstrelError;
using ostrel::client::Result;
using ostrel::client::Statement;
using ostrel::client::Status;

// The debug forms name the failure and its numbers only. They are what trace logs carry, and the
// display texts hold the page's SQL (the offset text) or SQLite's message, which quotes it.
OstrelError statement_error(std::string text, std::string debug) {
  return OstrelError(ostrel::client::Sqlite{InnerError{std::move(text), std::move(debug)}});
}

std::string code_debug(int rc) { return ostrel::client::result_code_text(rc) + " (" + std::to_string(rc) + ")"; }

// SQLite refused something: its message when the connection still holds this very failure, and
// otherwise the code's standard text, since the connection's message then belongs to another call.
OstrelError refusal(sqlite3* db, int rc) {
  std::string text = sqlite3_errcode(db) == rc ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return statement_error(std::move(text), "SqliteFailure(" + code_debug(rc) + ")");
}

// A failed preparation of `text`: a generic error with an offset points into the text that was
// being prepared, which for a remainder is the remainder alone.
OstrelError prepare_failure(sqlite3* db, int rc, std::string_view text) {
  const int offset = sqlite3_error_offset(db);
  if (rc != SQLITE_ERROR || offset < 0) return refusal(db, rc);
  return statement_error(
      std::string(sqlite3_errmsg(db)) + " in " + std::string(text) + " at offset " + std::to_string(offset),
      "SqlInputError { code: " + code_debug(rc) + ", offset: " + std::to_string(offset) + " }");
}

std::atomic<std::size_t> live_statements{0};

// A compiled statement of the page's, counted from its compile until it is finalized: the count is
// how a long run sees whether any statement outlives the call that made it.
class PageStatement {
 public:
  explicit PageStatement(sqlite3_stmt* raw) : counted_(raw != nullptr), statement_(raw) {}

  sqlite3_stmt* get() const { return statement_.get(); }
  explicit operator bool() const { return static_cast<bool>(statement_); }

 private:
  // Declared first, so that it goes last: the count drops once the statement is finalized.
  struct Counted {
    explicit Counted(bool counts) : held(counts) {
      if (held) live_statements.fetch_add(1, std::memory_order_relaxed);
    }
    Counted(Counted&& other) noexcept : held(std::exchange(other.held, false)) {}
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
      if (held) live_statements.fetch_sub(1, std::memory_order_relaxed);
    }
    bool held;
  };
  Counted counted_;
  Statement statement_;
};

// One compile of `text`; `tail` gets where SQLite stopped reading. The statement may be null (a text
// of blanks, comments and semicolons only).
Result<PageStatement> prepare_one(sqlite3* db, std::string_view text, const char** tail) {
  // sqlite3_prepare_v2 takes an int length; a longer text is past any SQL length SQLite accepts.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(refusal(db, SQLITE_TOOBIG));
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, text.data(), static_cast<int>(text.size()), &raw, tail);
  PageStatement statement(raw);
  if (rc != SQLITE_OK) return std::unexpected(prepare_failure(db, rc, text));
  return statement;
}

// The page's text holds one statement: whatever follows it must compile to nothing.
Result<PageStatement> prepare_single(sqlite3* db, std::string_view sql) {
  const char* tail = nullptr;
  QUORVEL_TRY_ASSIGN(PageStatement statement, prepare_one(db, sql, &tail));
  const std::size_t used = tail == nullptr ? sql.size() : static_cast<std::size_t>(tail - sql.data());
  const std::string_view rest = sql.substr(used);
  if (!rest.empty()) {
    QUORVEL_TRY_ASSIGN(PageStatement next, prepare_one(db, rest, nullptr));
    if (next) return std::unexpected(statement_error("Multiple statements provided", "MultipleStatement"));
  }
  return statement;
}

int bind_value(sqlite3_stmt* stmt, int n, const SqliteValue& value) {
  switch (value.value.index()) {
    case 0: {
      const std::string& text = std::get<0>(value.value);
      return sqlite3_bind_text64(stmt, n, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    case 1: return sqlite3_bind_int64(stmt, n, std::get<1>(value.value));
    case 2: return sqlite3_bind_double(stmt, n, std::get<2>(value.value));
    case 3: {
      const Blob& blob = std::get<3>(value.value);
      // A null data pointer would bind NULL; an empty blob stays a blob.
      if (blob.empty()) return sqlite3_bind_zeroblob(stmt, n, 0);
      return sqlite3_bind_blob64(stmt, n, blob.data(), blob.size(), SQLITE_TRANSIENT);
    }
    default: return sqlite3_bind_null(stmt, n);
  }
}

// Binds the values to positions 1, 2, ... The walk stops one past the parameter count, so a list
// that is too long reports the count plus one as what it got, however long it is.
Status bind_params(sqlite3* db, sqlite3_stmt* stmt, const std::vector<SqliteValue>& params) {
  const int count = sqlite3_bind_parameter_count(stmt);
  int n = 0;
  for (const SqliteValue& value : params) {
    ++n;
    if (n > count) break;
    if (const int rc = bind_value(stmt, n, value); rc != SQLITE_OK) return std::unexpected(refusal(db, rc));
  }
  if (n != count) {
    return std::unexpected(statement_error(
        "Wrong number of parameters passed to query. Got " + std::to_string(n) + ", needed " + std::to_string(count),
        "InvalidParameterCount(" + std::to_string(n) + ", " + std::to_string(count) + ")"));
  }
  return {};
}

// Appends the cell to `row`, built in place: a result's cells are most of its memory and time.
Status read_cell(sqlite3* db, sqlite3_stmt* stmt, int column, SqliteRow& row) {
  switch (sqlite3_column_type(stmt, column)) {
    case SQLITE_INTEGER: row.push_back(SqliteValue{sqlite3_column_int64(stmt, column)}); return {};
    case SQLITE_FLOAT: row.push_back(SqliteValue{sqlite3_column_double(stmt, column)}); return {};
    case SQLITE_TEXT: {
      const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
      if (data == nullptr) return std::unexpected(refusal(db, SQLITE_NOMEM));
      const std::string_view text(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
      if (const auto fault = find_utf8_fault(text)) {
        return std::unexpected(statement_error(
            "Conversion error from type Text at index: " + std::to_string(column) + ", " + utf8_fault_text(*fault),
            "InvalidColumnText { index: " + std::to_string(column) +
                ", valid_up_to: " + std::to_string(fault->valid_up_to) + " }"));
      }
      row.emplace_back().value.emplace<std::string>(text);
      return {};
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, column));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
      // A zero-length blob comes back as a null pointer; a null pointer with bytes to give is a
      // zeroblob that could not be expanded.
      if (data == nullptr && size > 0) return std::unexpected(refusal(db, SQLITE_NOMEM));
      Blob& blob = row.emplace_back().value.emplace<Blob>();
      if (data != nullptr) blob.assign(data, data + size);
      return {};
    }
    default: row.push_back(SqliteValue{std::monostate()}); return {};
  }
}

// Steps until done, appending each row to `rows` (rows are dropped when it is null), and resets.
// A failing step is the result whatever the reset then says.
Status run_to_done(sqlite3* db, sqlite3_stmt* stmt, int columns, std::vector<SqliteRow>* rows) {
  // A text that compiled to nothing has no program to step; SQLite calls stepping it misuse.
  if (stmt == nullptr) return std::unexpected(refusal(db, SQLITE_MISUSE));
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (rows == nullptr) continue;
      SqliteRow& row = rows->emplace_back();
      row.reserve(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) {
        if (Status read = read_cell(db, stmt, i, row); !read) {
          sqlite3_reset(stmt);
          return std::unexpected(std::move(read).error());
        }
      }
      continue;
    }
    if (rc == SQLITE_DONE) {
      if (const int reset = sqlite3_reset(stmt); reset != SQLITE_OK) return std::unexpected(refusal(db, reset));
      return {};
    }
    OstrelError failure = refusal(db, rc);
    sqlite3_reset(stmt);
    return std::unexpected(std::move(failure));
  }
}

}  // namespace

std::size_t live_statement_count() { return live_statements.load(std::memory_order_relaxed); }

Result<ExecuteSqlResult> execute_sql(const ExecuteSql& request, sqlite3* db) {
  QUORVEL_TRY_ASSIGN(PageStatement statement, prepare_single(db, request.sql));
  sqlite3_stmt* stmt = statement.get();

  ExecuteSqlResult result;
  const int columns = sqlite3_column_count(stmt);
  result.column_names.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    if (name == nullptr) return std::unexpected(refusal(db, SQLITE_NOMEM));
    result.column_names.emplace_back(name);
  }

  QUORVEL_TRY(bind_params(db, stmt, request.params));
  QUORVEL_TRY(run_to_done(db, stmt, columns, &result.rows));

  result.is_autocommit = sqlite3_get_autocommit(db) != 0;
  result.last_insert_rowid = sqlite3_last_insert_rowid(db);
  result.changes = static_cast<std::uint64_t>(sqlite3_changes64(db));
  return result;
}

Result<ExecuteBatchResult> execute_batch(const ExecuteBatch& request, sqlite3* db) {
  QUORVEL_TRY_ASSIGN(PageStatement statement, prepare_single(db, request.sql));
  // The bindings of one list are all replaced by the next: the walk binds every position or fails.
  for (const std::vector<SqliteValue>& params : request.params) {
    QUORVEL_TRY(bind_params(db, statement.get(), params));
    QUORVEL_TRY(run_to_done(db, statement.get(), 0, nullptr));
  }
  return ExecuteBatchResult{sqlite3_last_insert_rowid(db), static_cast<std::uint64_t>(sqlite3_changes64(db))};
}

}  // namespace bridge
