// Downloads a stream of PUT operations through the engine the way the sync client feeds it: a
// checkpoint, data lines (one transaction per line), checkpoint_complete and the apply, once with the
// lines as JSON text and once as BSON documents. In the same run a baseline does only the SQLite work
// that cannot be avoided: the same rows inserted with prepared statements in one transaction into a
// table of the engine's operation-log shape (its columns and its three indexes) and into the data
// tables. A second baseline does the same work with a commit after every line's worth of rows, which
// shows how much of the gap the per-line commits alone account for.
//
// Every connection is set up as the sync client's writer is (write-ahead log, journal size limit, a
// page cache of 51,200 KiB). The scenarios run in rounds, each scenario of a round in a child process
// of its own; ratios to the first baseline are taken within a round and the medians are printed.
// Memory is the rise of each child's peak resident set above what it held when its clock started,
// with SQLite's own high water (page cache and sorts, bounded by the cache size) and the rise of the
// C++ heap (the engine's own allocations) shown apart; a text download of a quarter of the operations
// shows whether the engine's memory grows with their number.
//
//   sync_apply_bench [operations] [operations per line] [normal|full] [baseline|text|binary]
// (defaults 100000, 100 and normal: the synchronous mode the sync client's events commit in, which
// waits for the disk only at checkpoints of the write-ahead log; full, SQLite's default, waits at
// every commit; naming one scenario runs only that one, in this process, for a profiler).
// QUORVEL_BENCH_SYNC_DELAY_MS=5 runs it on a slow disk, whose syncs each take 5 ms longer
// (slow_disk.hpp).
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "child_run.hpp"
#include "memory.hpp"
#include "json/json.hpp"
#include "ostrel_core/extension.hpp"
#include "slow_disk.hpp"

namespace {

constexpr int kBuckets = 4;
constexpr const char* kTables[] = {"products", "customers"};
constexpr const char* kSchema =
    R"({"tables":[{"name":"products","columns":[{"name":"name","type":"TEXT"},{"name":"sku","type":"TEXT"},)"
    R"({"name":"price","type":"REAL"},{"name":"category","type":"TEXT"},{"name":"barcode","type":"TEXT"},)"
    R"({"name":"updated_at","type":"TEXT"}]},{"name":"customers","columns":[{"name":"name","type":"TEXT"},)"
    R"({"name":"phone","type":"TEXT"},{"name":"email","type":"TEXT"},{"name":"credit_limit","type":"REAL"},)"
    R"({"name":"updated_at","type":"TEXT"}]}]})";

bool g_synchronous_normal = false;
bool g_print_phases = false;  // when one scenario runs alone

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_apply_bench: %s\n", what.c_str());
  std::exit(1);
}

struct Op {
  std::int64_t op_id;
  int bucket;
  const char* table;
  std::string id;
  std::string data;  // the row as JSON text, about 200 bytes
  std::uint32_t checksum;
};

std::vector<Op> make_ops(int count) {
  std::vector<Op> ops;
  ops.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    Op op;
    op.op_id = i + 1;
    op.bucket = i % kBuckets;
    op.table = kTables[i % 2];
    op.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    json::Writer row;
    row.begin_object();
    if (i % 2 == 0) {
      row.key("name").string("Fresh milk, long life " + std::to_string(i % 977) + " x 500 ml");
      row.key("sku").string("SKU-" + std::to_string(700000 + i));
      row.key("price").floating(49.5 + (i % 300));
      row.key("category").string("Dairy and chilled goods");
      row.key("barcode").string("61" + std::to_string(10000000000 + i));
      row.key("updated_at").string("2026-12-15T08:30:00.000Z");
    } else {
      row.key("name").string("Customer number " + std::to_string(i) + " of the Westlands branch");
      row.key("phone").string("+2547" + std::to_string(10000000 + i));
      row.key("email").string("customer" + std::to_string(i) + "@example.com");
      row.key("credit_limit").floating(5000.0 + (i % 40) * 250.0);
      row.key("updated_at").string("2026-12-15T08:30:00.000Z");
    }
    row.end_object();
    op.data = row.take();
    op.checksum = static_cast<std::uint32_t>(2654435761u * static_cast<std::uint32_t>(i + 1));
    ops.push_back(std::move(op));
  }
  return ops;
}

// ---- lines as JSON text -----------------------------------------------------------------------------

std::string checkpoint_line(const std::vector<Op>& ops) {
  std::uint32_t sums[kBuckets] = {};
  std::int64_t counts[kBuckets] = {};
  for (const Op& op : ops) {
    sums[op.bucket] += op.checksum;  // wraps, as checksums do
    ++counts[op.bucket];
  }
  json::Writer w;
  w.begin_object().key("checkpoint").begin_object();
  w.key("last_op_id").string(std::to_string(ops.size()));
  w.key("buckets").begin_array();
  for (int b = 0; b < kBuckets; ++b) {
    w.begin_object().key("bucket").string("bucket-" + std::to_string(b));
    w.key("checksum").unsigned_integer(sums[b]).key("priority").integer(3).key("count").integer(counts[b]);
    w.end_object();
  }
  w.end_array().end_object().end_object();
  return w.take();
}

// Data lines hold consecutive operations of one bucket.
std::vector<std::vector<const Op*>> group_lines(const std::vector<Op>& ops, int per_line) {
  std::vector<std::vector<const Op*>> lines;
  for (int b = 0; b < kBuckets; ++b) {
    std::vector<const Op*> current;
    for (const Op& op : ops) {
      if (op.bucket != b) continue;
      current.push_back(&op);
      if (static_cast<int>(current.size()) == per_line) lines.push_back(std::move(current)), current.clear();
    }
    if (!current.empty()) lines.push_back(std::move(current));
  }
  return lines;
}

std::string data_line_text(const std::vector<const Op*>& line) {
  json::Writer w;
  w.begin_object().key("data").begin_object();
  w.key("bucket").string("bucket-" + std::to_string(line.front()->bucket));
  w.key("data").begin_array();
  for (const Op* op : line) {
    w.begin_object().key("op_id").string(std::to_string(op->op_id)).key("op").string("PUT");
    w.key("object_type").string(op->table).key("object_id").string(op->id);
    w.key("checksum").unsigned_integer(op->checksum).key("data").string(op->data).end_object();
  }
  w.end_array().end_object().end_object();
  return w.take();
}

// ---- the same lines as BSON -------------------------------------------------------------------------

class Bson {
 public:
  std::size_t begin() {
    std::size_t at = out_.size();
    out_.resize(out_.size() + 4);
    return at;
  }
  void end(std::size_t at) {
    out_.push_back('\0');
    put32(at, static_cast<std::uint32_t>(out_.size() - at));
  }
  void string(std::string_view name, std::string_view text) {
    head(0x02, name);
    std::size_t at = out_.size();
    out_.resize(out_.size() + 4);
    put32(at, static_cast<std::uint32_t>(text.size() + 1));
    out_.append(text);
    out_.push_back('\0');
  }
  void int64(std::string_view name, std::int64_t value) {
    head(0x12, name);
    for (int i = 0; i < 8; ++i)
      out_.push_back(static_cast<char>((static_cast<std::uint64_t>(value) >> (8 * i)) & 0xff));
  }
  std::size_t document(std::string_view name) { return head(0x03, name), begin(); }
  std::size_t array(std::string_view name) { return head(0x04, name), begin(); }
  std::string take() { return std::move(out_); }

 private:
  void head(char type, std::string_view name) {
    out_.push_back(type);
    out_.append(name);
    out_.push_back('\0');
  }
  void put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
  }
  std::string out_;
};

std::string data_line_bson(const std::vector<const Op*>& line) {
  Bson b;
  auto root = b.begin();
  auto data = b.document("data");
  b.string("bucket", "bucket-" + std::to_string(line.front()->bucket));
  auto entries = b.array("data");
  for (std::size_t i = 0; i < line.size(); ++i) {
    const Op* op = line[i];
    auto entry = b.document(std::to_string(i));
    b.string("op_id", std::to_string(op->op_id));
    b.string("op", "PUT");
    b.string("object_type", op->table);
    b.string("object_id", op->id);
    b.int64("checksum", op->checksum);
    b.string("data", op->data);
    b.end(entry);
  }
  b.end(entries);
  b.end(data);
  b.end(root);
  return b.take();
}

// ---- SQLite helpers ---------------------------------------------------------------------------------

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
    die(std::string(sql) + ": " + (error ? error : "?"));
}

sqlite3* open_fresh(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    die("open " + path.string());
  }
  // As the sync client's writer connection is set up.
  exec(db, "PRAGMA journal_mode = WAL");
  exec(db, "PRAGMA journal_size_limit = 6291456");
  exec(db, "PRAGMA cache_size = -51200");
  if (g_synchronous_normal) exec(db, "PRAGMA synchronous = NORMAL");
  return db;
}

long count_rows(sqlite3* db, const std::string& table) {
  sqlite3_stmt* stmt = nullptr;
  std::string sql = "SELECT count(*) FROM " + table;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(sql + ": " + sqlite3_errmsg(db));
  sqlite3_step(stmt);
  long n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

// One event as the client runs it: its own transaction around one ostrel_control call.
void control(sqlite3* db, sqlite3_stmt* stmt, const char* op, const std::string& payload, bool blob) {
  exec(db, "BEGIN");
  sqlite3_bind_text(stmt, 1, op, -1, SQLITE_STATIC);
  if (blob) {
    sqlite3_bind_blob(stmt, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  } else {
    sqlite3_bind_text(stmt, 2, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) die(std::string(op) + ": " + sqlite3_errmsg(db));
  sqlite3_reset(stmt);
  exec(db, "COMMIT");
}

bench::MemoryMark g_mark;  // set by each scenario when its clock starts

// ---- scenarios --------------------------------------------------------------------------------------

double run_engine(const std::filesystem::path& dir, const std::vector<Op>& ops, int per_line, bool binary) {
  // Lines are prepared before the clock starts: the client receives them ready-made too.
  std::string checkpoint = checkpoint_line(ops);
  std::vector<std::string> lines;
  for (const auto& line : group_lines(ops, per_line))
    lines.push_back(binary ? data_line_bson(line) : data_line_text(line));

  sqlite3* db = open_fresh(dir / (binary ? "binary.db" : "text.db"));
  exec(db, "BEGIN");
  exec(db, "SELECT ostrel_init()");
  exec(db, (std::string("SELECT ostrel_replace_schema('") + kSchema + "')").c_str());
  exec(db, "COMMIT");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT ostrel_control(?, ?)", -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));

  g_mark = bench::start_memory_count();
  auto start = std::chrono::steady_clock::now();
  control(db, stmt, "start", std::string(R"({"parameters":{},"schema":)") + kSchema + "}", false);
  control(db, stmt, "connection", "established", false);
  control(db, stmt, "line_text", checkpoint, false);
  for (const std::string& line : lines) control(db, stmt, binary ? "line_binary" : "line_text", line, binary);
  auto downloaded = std::chrono::steady_clock::now();
  control(db, stmt, "line_text", R"({"checkpoint_complete":{}})", false);
  auto end = std::chrono::steady_clock::now();
  double seconds = std::chrono::duration<double>(end - start).count();
  if (g_print_phases)
    std::fprintf(stderr, "%s: lines %.3f s, checkpoint_complete %.3f s\n", binary ? "binary" : "text",
                 std::chrono::duration<double>(downloaded - start).count(),
                 std::chrono::duration<double>(end - downloaded).count());

  long applied = count_rows(db, "products") + count_rows(db, "customers");
  if (applied != static_cast<long>(ops.size()))
    die("applied " + std::to_string(applied) + " rows of " + std::to_string(ops.size()));
  control(db, stmt, "stop", "", false);
  sqlite3_finalize(stmt);
  if (sqlite3_close(db) != SQLITE_OK) die("close");
  return seconds;
}

// per_commit 0: every row in one transaction. Otherwise a commit after each `per_commit` rows of
// one bucket, as the engine commits its lines, to show what those commits cost by themselves.
double run_baseline(const std::filesystem::path& dir, const std::vector<Op>& ops, int per_commit) {
  sqlite3* db = open_fresh(dir / "baseline.db");
  // The engine's own table shapes: the operation log with the three indexes its stored format
  // keeps, and a synced data table.
  exec(db,
       "CREATE TABLE oplog(bucket INTEGER NOT NULL, op_id INTEGER NOT NULL, row_type TEXT, row_id TEXT,"
       " key TEXT, data TEXT, hash INTEGER NOT NULL) STRICT;"
       "CREATE INDEX oplog_row ON oplog (row_type, row_id);"
       "CREATE INDEX oplog_opid ON oplog (bucket, op_id);"
       "CREATE INDEX oplog_key ON oplog (bucket, key);"
       "CREATE TABLE products(id TEXT PRIMARY KEY NOT NULL, data TEXT);"
       "CREATE TABLE customers(id TEXT PRIMARY KEY NOT NULL, data TEXT);");
  std::vector<const Op*> order;  // the engine's order: bucket by bucket
  for (const auto& line : group_lines(ops, per_commit > 0 ? per_commit : 1))
    order.insert(order.end(), line.begin(), line.end());
  g_mark = bench::start_memory_count();
  auto start = std::chrono::steady_clock::now();
  exec(db, "BEGIN");
  sqlite3_stmt* oplog = nullptr;
  sqlite3_stmt* rows[2] = {};
  sqlite3_prepare_v2(db, "INSERT INTO oplog VALUES (?, ?, ?, ?, ?, ?, ?)", -1, &oplog, nullptr);
  sqlite3_prepare_v2(db, "REPLACE INTO products(id, data) VALUES (?, ?)", -1, &rows[0], nullptr);
  sqlite3_prepare_v2(db, "REPLACE INTO customers(id, data) VALUES (?, ?)", -1, &rows[1], nullptr);
  int in_commit = 0;
  for (const Op* at : order) {
    const Op& op = *at;
    std::string key = std::string(op.table) + "/" + op.id + "/null";
    sqlite3_bind_int(oplog, 1, op.bucket + 1);
    sqlite3_bind_int64(oplog, 2, op.op_id);
    sqlite3_bind_text(oplog, 3, op.table, -1, SQLITE_STATIC);
    sqlite3_bind_text(oplog, 4, op.id.data(), static_cast<int>(op.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(oplog, 5, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(oplog, 6, op.data.data(), static_cast<int>(op.data.size()), SQLITE_STATIC);
    sqlite3_bind_int64(oplog, 7, op.checksum);
    if (sqlite3_step(oplog) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(oplog);
    sqlite3_stmt* row = rows[op.table == kTables[0] ? 0 : 1];
    sqlite3_bind_text(row, 1, op.id.data(), static_cast<int>(op.id.size()), SQLITE_STATIC);
    sqlite3_bind_text(row, 2, op.data.data(), static_cast<int>(op.data.size()), SQLITE_STATIC);
    if (sqlite3_step(row) != SQLITE_DONE) die(sqlite3_errmsg(db));
    sqlite3_reset(row);
    if (per_commit > 0 && ++in_commit == per_commit) {
      exec(db, "COMMIT");
      exec(db, "BEGIN");
      in_commit = 0;
    }
  }
  exec(db, "COMMIT");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sqlite3_finalize(oplog);
  sqlite3_finalize(rows[0]);
  sqlite3_finalize(rows[1]);
  sqlite3_close(db);
  return seconds;
}

struct Outcome {
  double seconds = 0;
  bench::MemoryFigures memory;  // the C++ heap's figure is the engine's own memory
};

// Runs one scenario in a child process and returns its time and memory.
template <class F>
Outcome in_child(F scenario) {
  return bench::run_in_child<Outcome>(
      [&] {
        Outcome out;
        out.seconds = scenario();
        out.memory = bench::memory_since(g_mark);
        return out;
      },
      0, die);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  int per_line = argc > 2 ? std::atoi(argv[2]) : 100;
  g_synchronous_normal = !(argc > 3 && std::string_view(argv[3]) == "full");
  if (count < kBuckets || per_line < 1 ||
      (argc > 3 && std::string_view(argv[3]) != "full" && std::string_view(argv[3]) != "normal")) {
    die("usage: sync_apply_bench [operations] [operations per line] [normal|full] [baseline|text|binary]");
  }
  if (const int delay_ms = bench::slow_disk_from_environment(); delay_ms > 0) {
    std::printf("Slow disk: every sync %d ms longer (QUORVEL_BENCH_SYNC_DELAY_MS)\n", delay_ms);
  }
  if (ostrel::core::register_core_extension() != SQLITE_OK) die("register the extension");

  auto dir = std::filesystem::temp_directory_path() / ("sync-apply-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::vector<Op> ops = make_ops(count);
  double row_bytes = 0;
  for (const Op& op : ops) row_bytes += static_cast<double>(op.data.size());

  if (argc > 4) {  // one scenario in this process, for a profiler
    std::string_view only = argv[4];
    g_print_phases = true;
    double seconds = only == "baseline" ? run_baseline(dir, ops, 0) : run_engine(dir, ops, per_line, only == "binary");
    std::filesystem::remove_all(dir);
    std::printf("%s: %.0f ops/s\n", argv[4], count / seconds);
    return 0;
  }

  // Rounds of the four scenarios one after the other, so that a slow spell of the disk falls on
  // all of them; each ratio is taken within its round and the median over the rounds is printed.
  constexpr int kRounds = 5;
  enum { kBase, kBasePerLine, kText, kBinary, kScenarios };
  std::vector<double> seconds[kScenarios];
  std::vector<double> ratios[kScenarios];
  Outcome last[kScenarios];
  for (int round = 0; round < kRounds; ++round) {
    last[kBase] = in_child([&] { return run_baseline(dir, ops, 0); });
    last[kBasePerLine] = in_child([&] { return run_baseline(dir, ops, per_line); });
    last[kText] = in_child([&] { return run_engine(dir, ops, per_line, false); });
    last[kBinary] = in_child([&] { return run_engine(dir, ops, per_line, true); });
    for (int i = 0; i < kScenarios; ++i) {
      seconds[i].push_back(last[i].seconds);
      ratios[i].push_back(last[kBase].seconds / last[i].seconds);
    }
  }
  // Memory against the number of operations: the same text download with a quarter of them.
  std::vector<Op> quarter = make_ops(count / 4);
  Outcome small = in_child([&] { return run_engine(dir, quarter, per_line, false); });
  std::filesystem::remove_all(dir);

  auto memory = [](const Outcome& o) {
    char line[128];
    std::snprintf(line, sizeof line, "peak RSS +%6ld KiB, SQLite %6ld KiB, C++ heap %5ld KiB", o.memory.peak_kib,
                  o.memory.sqlite_kib, o.memory.heap_kib);
    return std::string(line);
  };
  const char* names[kScenarios] = {"baseline, prepared inserts, one transaction", "baseline, one transaction per line",
                                   "engine, text lines", "engine, binary lines"};
  std::printf(
      "%d PUT operations (rows of %.0f bytes of JSON on average), %d buckets, 2 tables, %d per line,"
      " synchronous %s; medians of %d rounds\n",
      count, row_bytes / count, kBuckets, per_line, g_synchronous_normal ? "NORMAL" : "FULL", kRounds);
  for (int i = 0; i < kScenarios; ++i) {
    std::printf("%-44s %8.0f ops/s  ratio %.2f  %s\n", names[i], count / bench::median(seconds[i]),
                bench::median(ratios[i]), memory(last[i]).c_str());
  }
  std::printf("%-44s %8.0f ops/s              %s\n",
              ("engine, text lines, " + std::to_string(count / 4) + " operations").c_str(), (count / 4) / small.seconds,
              memory(small).c_str());
  return 0;
}
