// The native side of the window benchmark of the database bridge (bridge_window_bench.mjs runs it):
// one query over a database file, timed three ways on a read-only connection with the engine's
// extension, as the bridge's own connections have it:
//   - stepped with sqlite3 alone, every column of every row read by its storage class (the rate a
//     page could at best get);
//   - through the bridge's statement runner (cells collected as the bridge collects them);
//   - the runner's result written as the bridge's reply text (the JSON the page will parse).
// It prints one JSON line: row and column counts, the checksum of the cells (the same sum the page
// makes of the rows it receives, so both sides prove they read the same cells) and the median time
// of each way over the repeats, with every run's time. The allocator keeps freed memory as the
// program's does (base::keep_freed_memory), since the reply's buffers are what it is about.
//
//   bridge_window_native <database file> <repeats> <sql>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "base/allocation.hpp"
#include "bridge/records.hpp"
#include "ostrel_core/extension.hpp"
#include "statement.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Nulls counted, integers and reals summed as doubles in row order, text lengths summed (the data
// is ASCII, so bytes and the page's UTF-16 units agree).
struct Checksum {
  long long nulls = 0;
  double numbers = 0;
  long long text_length = 0;
  long long blob_length = 0;
};

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge_window_native: %s\n", what.c_str());
  std::exit(1);
}

struct Stepped {
  long long rows = 0;
  int columns = 0;
  Checksum sum;
};

Stepped step_natively(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));
  Stepped out;
  out.columns = sqlite3_column_count(statement);
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    ++out.rows;
    for (int c = 0; c < out.columns; ++c) {
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_NULL: ++out.sum.nulls; break;
        case SQLITE_INTEGER: out.sum.numbers += static_cast<double>(sqlite3_column_int64(statement, c)); break;
        case SQLITE_FLOAT: out.sum.numbers += sqlite3_column_double(statement, c); break;
        case SQLITE_TEXT:
          sqlite3_column_text(statement, c);
          out.sum.text_length += sqlite3_column_bytes(statement, c);
          break;
        default:
          sqlite3_column_blob(statement, c);
          out.sum.blob_length += sqlite3_column_bytes(statement, c);
          break;
      }
    }
  }
  if (rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
  sqlite3_finalize(statement);
  return out;
}

std::string list(const std::vector<double>& values) {
  std::string out = "[";
  for (double v : values) {
    if (out.size() > 1) out += ',';
    out += std::to_string(v);
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  base::keep_freed_memory();
  if (argc != 4) fail("usage: bridge_window_native <database file> <repeats> <sql>");
  const std::string file = argv[1];
  const int repeats = std::atoi(argv[2]);
  const std::string sql = argv[3];
  if (repeats < 1) fail("repeats must be at least 1");

  if (ostrel::core::register_core_extension() != SQLITE_OK) fail("the engine's extension did not register");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) fail(sqlite3_errmsg(db));

  std::vector<double> native_ms, execute_ms, encode_ms;
  Stepped stepped;
  std::size_t reply_bytes = 0;
  std::size_t bridge_rows = 0;
  for (int run = 0; run < repeats; ++run) {
    Clock::time_point start = Clock::now();
    stepped = step_natively(db, sql);
    native_ms.push_back(milliseconds(Clock::now() - start));

    bridge::ExecuteSql request{.connection = 0, .sql = sql, .params = {}};
    start = Clock::now();
    auto result = bridge::execute_sql(request, db);
    execute_ms.push_back(milliseconds(Clock::now() - start));
    if (!result) fail(result.error().display());
    bridge_rows = result->rows.size();

    const bridge::Response response{std::move(*result)};
    start = Clock::now();
    const std::string reply = bridge::write_response(response);
    encode_ms.push_back(milliseconds(Clock::now() - start));
    reply_bytes = reply.size();
  }
  sqlite3_close(db);
  if (bridge_rows != static_cast<std::size_t>(stepped.rows))
    fail("the statement runner and sqlite3 disagree on the rows");

  std::printf(
      "{\"rows\":%lld,\"columns\":%d,\"checksum\":{\"nulls\":%lld,\"numbers\":%.17g,\"textLength\":%lld,"
      "\"blobLength\":%lld},\"replyBytes\":%zu,\"native\":{\"medianMs\":%.6f,\"runsMs\":%s},"
      "\"execute\":{\"medianMs\":%.6f,\"runsMs\":%s},\"encode\":{\"medianMs\":%.6f,\"runsMs\":%s}}\n",
      stepped.rows, stepped.columns, stepped.sum.nulls, stepped.sum.numbers, stepped.sum.text_length,
      stepped.sum.blob_length, reply_bytes, median(native_ms), list(native_ms).c_str(), median(execute_ms),
      list(execute_ms).c_str(), median(encode_ms), list(encode_ms).c_str());
  return 0;
}
