// What ostrel-sync prints: one compact JSON object per line on standard output, diagnostics on
// standard error. The status task and the command loop print from different threads, so every line
// goes out whole, in one write under one lock, and two lines never interleave.
#pragma once

#include <sqlite3.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/status.hpp"

namespace ostrel_sync {

class Output {
 public:
  // Tests hand in files of their own.
  explicit Output(int out = STDOUT_FILENO, int err = STDERR_FILENO) : out_(out), err_(err) {}

  // `line` without its line break.
  void line(std::string_view line);
  // "ostrel-sync: " and the text, on standard error.
  void diagnostic(std::string_view text);

 private:
  void write_whole(int fd, std::string text);

  const int out_;
  const int err_;
  std::mutex lock_;
};

// {"ok":"<word>"}, {"error":"<text>"}, {"status":<the page's status object>}.
std::string ok_line(std::string_view word);
std::string error_line(std::string_view text);
std::string status_line(const ostrel::client::SyncStatusData& status);
// {"upload":[...]}: each entry {"op","type","id"} with "data", "metadata" and "old" where present,
// op as "PUT", "PATCH" or "DELETE".
std::string upload_line(const std::vector<ostrel::client::CrudEntry>& entries);

// Column `i` of the statement's current row: integers, reals and texts as JSON, NULL as null, a
// blob as a text of lower-case hex digits.
void write_column(sqlite3_stmt* statement, int i, json::Writer& out);

}  // namespace ostrel_sync
