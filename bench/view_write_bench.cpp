// Local writes captured through a generated view against plain inserts into an ordinary table
// with the same columns, in one run.
//
//   view_write_bench [ROWS] [ROUNDS]
//
// The table is the till's `orders` (21 columns, three single-column indexes on both sides). Each
// round inserts ROWS rows (default 20000) in transactions of 100 rows with one prepared statement,
// first into the plain table, then through the view (which also writes the data table, the upload
// queue and the row markers); the tables are emptied between rounds, outside the timing. Both a
// database in memory and a file in WAL mode (synchronous=NORMAL) are measured. Printed: the median
// rate of each side over the rounds (default 7) and the ratio view/plain.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "ostrel_core/extension.hpp"

namespace {

// One column list drives both sides of the comparison: it builds the plain table, the schema JSON
// handed to the extension, the insert text and the bound values, so the two tables cannot drift
// apart. The entry point registers the extension, then measures a database in memory and one in a
// file. Each measurement opens its own connection, creates both tables, warms them up, alternates
// timed rounds and checks the row counts before it prints. A failing SQLite call that is checked
// ends the process with status 1.
struct ColumnDef {
  const char* name;
  const char* type;
};

constexpr ColumnDef kColumns[] = {
    {"tenant_id", "INTEGER"},
    {"store_id", "INTEGER"},
    {"terminal", "TEXT"},
    {"terminal_name", "TEXT"},
    {"cashier_id", "INTEGER"},
    {"customer_id", "INTEGER"},
    {"tax_total", "REAL"},
    {"discount_total", "REAL"},
    {"total", "REAL"},
    {"tender_type", "TEXT"},
    {"payment_status", "TEXT"},
    {"settled_at", "TEXT"},
    {"status", "TEXT"},
    {"created_offline", "INTEGER"},
    {"synced_at", "TEXT"},
    {"kra_invoice_number", "TEXT"},
    {"kra_qr_code", "TEXT"},
    {"kra_cu_serial", "TEXT"},
    {"kra_submission_status", "TEXT"},
    {"updated_at", "TEXT"},
    {"created_at", "TEXT"},
};
// Each name here must also be an INTEGER column in kColumns, because schema_json writes that type
// into each index entry as fixed text.
constexpr const char* kIndexed[] = {"tenant_id", "store_id", "customer_id"};
constexpr int kRowsPerTransaction = 100;

// Accepts the success codes of both prepare or exec (OK) and step (ROW, DONE), so one helper
// serves them all.
void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
  std::exit(1);
}

void exec(sqlite3* db, const std::string& sql) {
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
}

// The id column is left out here, while set_up spells it out for the plain table. Names go in
// unescaped, so they must hold no quote or backslash.
std::string schema_json() {
  std::string out = R"({"tables":[{"name":"orders","columns":[)";
  for (std::size_t i = 0; i < std::size(kColumns); ++i) {
    if (i > 0) out += ',';
    out += std::string(R"({"name":")") + kColumns[i].name + R"(","type":")" + kColumns[i].type + "\"}";
  }
  out += R"(],"indexes":[)";
  for (std::size_t i = 0; i < std::size(kIndexed); ++i) {
    if (i > 0) out += ',';
    out += std::string(R"({"name":")") + kIndexed[i] + R"(","columns":[{"name":")" + kIndexed[i] +
           R"(","ascending":true,"type":"INTEGER"}]})";
  }
  out += "]}]}";
  return out;
}

void set_up(sqlite3* db) {
  std::string plain = "CREATE TABLE plain_orders(id TEXT PRIMARY KEY NOT NULL";
  for (const ColumnDef& c : kColumns) plain += std::string(", ") + c.name + " " + c.type;
  plain += ")";
  exec(db, plain);
  for (const char* column : kIndexed) {
    exec(db, std::string("CREATE INDEX plain_orders_") + column + " ON plain_orders(" + column + ")");
  }
  exec(db, "BEGIN");
  sqlite3_stmt* stmt = nullptr;
  check(db, sqlite3_prepare_v2(db, "SELECT ostrel_replace_schema(?)", -1, &stmt, nullptr), "prepare");
  const std::string json = schema_json();
  // Binding the JSON as a parameter spares any SQL quoting of its text.
  sqlite3_bind_text(stmt, 1, json.c_str(), static_cast<int>(json.size()), SQLITE_TRANSIENT);
  check(db, sqlite3_step(stmt), "ostrel_replace_schema");
  sqlite3_finalize(stmt);
  exec(db, "COMMIT");
}

// Parameter 1 is the id and the columns follow in kColumns order, 22 placeholders in all; bind_row
// counts its positions the same way.
std::string insert_sql(const char* table) {
  std::string sql = std::string("INSERT INTO ") + table + "(id";
  for (const ColumnDef& c : kColumns) sql += std::string(", ") + c.name;
  sql += ") VALUES (?";
  for (std::size_t i = 0; i < std::size(kColumns); ++i) sql += ", ?";
  sql += ")";
  return sql;
}

// One order's values, as a sale at the till would give them.
void bind_row(sqlite3_stmt* stmt, int round, int row) {
  char id[64];
  // Unique per round and row: round 2, row 5 gives 00000002-0000-4000-8000-000000000005. The
  // warm-up's round -1 prints as ffffffff.
  std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", round, row);
  // SQLite must copy the id, since this buffer is gone before the caller steps the statement; the
  // literal bound below lives as long as the program and needs no copy.
  sqlite3_bind_text(stmt, 1, id, -1, SQLITE_TRANSIENT);
  int p = 2;
  for (const ColumnDef& c : kColumns) {
    if (std::string_view(c.type) == "INTEGER") {
      // Only 97 distinct values occur (row 100 gives 3), so the indexed columns hold many
      // duplicates.
      sqlite3_bind_int64(stmt, p, row % 97);
    } else if (std::string_view(c.type) == "REAL") {
      sqlite3_bind_double(stmt, p, 12.5 + row % 1000);
    } else {
      sqlite3_bind_text(stmt, p, "2026-12-15T20:00:00.000Z", -1, SQLITE_STATIC);
    }
    ++p;
  }
}

// Rows per second for one round.
double timed_inserts(sqlite3* db, const char* table, int round, int rows) {
  sqlite3_stmt* stmt = nullptr;
  // Prepared before the clock starts, so compiling the insert is not part of the rate.
  check(db, sqlite3_prepare_v2(db, insert_sql(table).c_str(), -1, &stmt, nullptr), "prepare insert");
  const auto start = std::chrono::steady_clock::now();
  for (int row = 0; row < rows; ++row) {
    if (row % kRowsPerTransaction == 0) exec(db, "BEGIN");
    bind_row(stmt, round, row);
    check(db, sqlite3_step(stmt), "insert");
    // A stepped statement has to be reset before the next row's values can be bound.
    sqlite3_reset(stmt);
    // The second condition commits a short last batch: 250 rows commit after rows 99, 199 and 249.
    // With zero rows no transaction is opened at all.
    if (row % kRowsPerTransaction == kRowsPerTransaction - 1 || row == rows - 1) exec(db, "COMMIT");
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(stmt);
  return rows / seconds;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper middle
// value (index 2 of 4), and the list must not be empty, which main ensures by refusing zero
// rounds.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(const char* label, const std::string& path, int rows, int rounds) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    std::fprintf(stderr, "open %s failed\n", path.c_str());
    std::exit(1);
  }
  // An in-memory database cannot use WAL, so it keeps its defaults.
  if (path != ":memory:") exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  set_up(db);
  std::vector<double> plain;
  std::vector<double> view;
  timed_inserts(db, "plain_orders", -1, rows / 10);  // warm-up, not counted
  timed_inserts(db, "orders", -1, rows / 10);
  for (int round = 0; round < rounds; ++round) {
    // Clearing comes before the inserts, so it also drops the warm-up rows, and the last round's
    // rows remain for the count below.
    exec(db,
         "DELETE FROM plain_orders; DELETE FROM ot_data__orders; DELETE FROM ot_crud; "
         "DELETE FROM ot_updated_rows;");
    plain.push_back(timed_inserts(db, "plain_orders", round, rows));
    view.push_back(timed_inserts(db, "orders", round, rows));
  }
  // The view's writes really went through the triggers.
  sqlite3_stmt* stmt = nullptr;
  check(db,
        sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM ot_data__orders), (SELECT count(*) "
                           "FROM ot_crud)",
                           -1, &stmt, nullptr),
        "prepare count");
  check(db, sqlite3_step(stmt), "count");
  const long long data_rows = sqlite3_column_int64(stmt, 0);
  const long long queued = sqlite3_column_int64(stmt, 1);
  sqlite3_finalize(stmt);
  // Closing reports busy while a statement is still open, hence the finalize first.
  check(db, sqlite3_close(db), "close");
  // Just one round is left in the tables, so each count must equal the rows of a single round.
  if (data_rows != rows || queued != rows) {
    std::fprintf(stderr, "%s: expected %d rows and entries, found %lld and %lld\n", label, rows, data_rows, queued);
    std::exit(1);
  }
  const double p = median(plain);
  const double v = median(view);
  std::printf("%-22s plain insert %10.0f rows/s   through view %10.0f rows/s   ratio view/plain %.3f\n", label, p, v,
              v / p);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and so ends in the usage message.
  const int rows = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (rows <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: view_write_bench [ROWS] [ROUNDS]\n");
    return 2;
  }
  // Must precede the first measurement, whose set-up calls the extension's SQL function.
  if (ostrel::core::register_core_extension() != SQLITE_OK) {
    std::fprintf(stderr, "could not register the extension\n");
    return 1;
  }
  std::printf("%d rows per round, %d rounds, %d rows per transaction, medians\n", rows, rounds, kRowsPerTransaction);
  measure("in memory", ":memory:", rows, rounds);
  // The process id keeps runs going on at the same time from sharing a file.
  const auto file = std::filesystem::temp_directory_path() / ("view_write_bench-" + std::to_string(::getpid()) + ".db");
  measure("file, WAL, sync NORMAL", file.string(), rows, rounds);
  // Removing a file that does not exist is no error, so the WAL side files may already be gone.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  return 0;
}
