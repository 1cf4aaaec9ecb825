// ostrel-sql: runs SQL against a database with the engine's extension registered.
//
//   ostrel-sql [--echo | --cases] DATABASE [SCRIPT]
//
// DATABASE is a file name or ":memory:"; the SQL comes from SCRIPT, or from standard input when
// no script is named. Each statement runs in turn. Every result row is printed as its values joined
// by "|" (NULL as NULL, a blob as X'..' in lower-case hex, text and numbers as SQLite gives them as
// text); a failing statement prints "ERR(<extended result code>): <message>" and the next one runs.
// With --echo each statement is printed first, every line of it after "> ", so that an output file
// reads as a transcript.
//
// With --cases the script is a case file (test_support/ostrel_core/case_file.hpp), as the engine's SQL
// cases are kept: the input of every case runs in turn on the one connection, and the file is
// printed again with each case's expected text replaced by what its statements printed. A case's
// statements end with it: one left open at the end of its input runs as it is.
//
// The connection is closed with sqlite3_close at the end; a refused close is reported and makes
// the exit status 1 (the extension must leave no statement behind), as does an output that a case
// file cannot hold. Exit status 2: bad usage, an unreadable script or a database that does not open.
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_core/extension.hpp"
#include "test_support/ostrel_core/case_file.hpp"

namespace {

void print_error(sqlite3* db, std::string& out) {
  out += "ERR(" + std::to_string(sqlite3_extended_errcode(db)) + "): " + sqlite3_errmsg(db) + "\n";
}

void print_value(sqlite3_stmt* stmt, int i, std::string& out) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL: out += "NULL"; return;
    case SQLITE_BLOB: {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, i));
      const int size = sqlite3_column_bytes(stmt, i);
      static constexpr char kHex[] = "0123456789abcdef";
      out += "X'";
      for (int k = 0; k < size; ++k) {
        out += kHex[bytes[k] >> 4];
        out += kHex[bytes[k] & 0xf];
      }
      out += "'";
      return;
    }
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      out.append(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
      return;
    }
  }
}

// Runs one statement's text (which may hold only comments), printing into `out`. The text ends at
// its own semicolon.
void run_statement(sqlite3* db, const std::string& sql, std::string& out) {
  const char* tail = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, &tail) != SQLITE_OK) {
    print_error(db, out);
    return;
  }
  if (stmt == nullptr) return;  // blanks or comments
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
      if (i > 0) out += "|";
      print_value(stmt, i, out);
    }
    out += "\n";
  }
  if (rc != SQLITE_DONE) print_error(db, out);
  sqlite3_finalize(stmt);
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

void echo(std::string_view statement, std::string& out) {
  std::string_view rest = trim(statement);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    out += "> ";
    out += rest.substr(0, end);
    out += "\n";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

// Splits the script into statements: a statement ends at the first semicolon after which the text
// so far is complete SQL (so semicolons inside strings, comments and trigger bodies do not count).
std::vector<std::string> split_statements(const std::string& script) {
  std::vector<std::string> statements;
  std::size_t start = 0;
  for (std::size_t i = script.find(';'); i != std::string::npos; i = script.find(';', i + 1)) {
    std::string candidate = script.substr(start, i + 1 - start);
    if (sqlite3_complete(candidate.c_str())) {
      statements.push_back(std::move(candidate));
      start = i + 1;
    }
  }
  if (!trim(std::string_view(script).substr(start)).empty()) statements.push_back(script.substr(start));
  return statements;
}

// Prints the case file with every expected text replaced by what the case's statements printed.
// False when the output cannot be written down as a case file.
bool run_cases(sqlite3* db, const std::string& script) {
  const test_support::CaseFile file = test_support::parse_case_file(script);
  std::vector<std::string> outputs;
  for (const test_support::TextCase& c : file.cases) {
    std::string& out = outputs.emplace_back();
    for (const std::string& statement : split_statements(c.input)) run_statement(db, statement, out);
  }
  const auto text = test_support::write_case_file(file, outputs);
  if (!text) {
    std::fprintf(stderr, "ostrel-sql: %s\n", text.error().c_str());
    return false;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool echo_statements = false;
  bool cases = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--echo") == 0) {
      echo_statements = true;
    } else if (std::strcmp(argv[i], "--cases") == 0) {
      cases = true;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  if (positional.empty() || positional.size() > 2 || (echo_statements && cases)) {
    std::fprintf(stderr, "usage: ostrel-sql [--echo | --cases] DATABASE [SCRIPT]\n");
    return 2;
  }

  std::string script;
  if (positional.size() == 2) {
    std::ifstream in(positional[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "ostrel-sql: cannot read %s\n", positional[1].c_str());
      return 2;
    }
    script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ostringstream in;
    in << std::cin.rdbuf();
    script = in.str();
  }

  if (ostrel::core::register_core_extension() != SQLITE_OK) {
    std::fprintf(stderr, "ostrel-sql: could not register the extension\n");
    return 2;
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  if (sqlite3_open_v2(positional[0].c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string out;
    print_error(db, out);
    std::fputs(out.c_str(), stdout);
    sqlite3_close(db);
    return 2;
  }

  bool written = true;
  if (cases) {
    written = run_cases(db, script);
  } else {
    std::string out;
    for (const std::string& statement : split_statements(script)) {
      if (echo_statements) echo(statement, out);
      run_statement(db, statement, out);
      std::fwrite(out.data(), 1, out.size(), stdout);
      out.clear();
    }
  }
  std::fflush(stdout);

  if (sqlite3_close(db) != SQLITE_OK) {
    std::printf("ERR(%d): close: %s\n", sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    return 1;
  }
  return written ? 0 : 1;
}
