// What ostrel-sync prints: one compact JSON object per line on standard output, diagnostics on
// standard error. The status task and the command loop print from different threads, so every line
// goes out whole, in one write under one lock, and two lines never interleave.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <string_view>

#include "json/writer.hpp"
#include "ostrel/status.hpp"

namespace ostrel_sync {

class Output {
 public:
  // `line` without its line break.
  void line(std::string_view line);
  // "ostrel-sync: " and the text, on standard error.
  void diagnostic(std::string_view text);

 private:
  void write_whole(int fd, std::string text);

  std::mutex lock_;
};

// {"ok":"<word>"}, {"error":"<text>"}, {"status":<the page's status object>}.
std::string ok_line(std::string_view word);
std::string error_line(std::string_view text);
std::string status_line(const ostrel::client::SyncStatusData& status);

// Column `i` of the statement's current row: integers, reals and texts as JSON, NULL as null, a
// blob as a text of lower-case hex digits.
void write_column(sqlite3_stmt* statement, int i, json::Writer& out);

}  // namespace ostrel_sync
