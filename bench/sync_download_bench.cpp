// Downloads a generated data set from the development back end through the whole sync client: the
// back end streams it over loopback HTTP, and the clock runs from connect until every row is in
// the tables, which the engine applies only when the checkpoint completes. In the same run the
// baseline feeds the engine alone the exact bytes of that stream (the back end's /dataset/bytes),
// line by line as the client's iteration does, one transaction per line on a writer connection set
// up as the client's is; the ratio client/baseline is taken within each round, per framing. Both
// sides commit once per line without waiting for the disk (synchronous NORMAL, as the client's
// events commit), so only the log's checkpoints wait for it.
//
// Memory is shown for the client at the full number of operations and at a quarter of it: the rise
// of the peak resident set, SQLite's own high water (its page cache and sorts, bounded by the cache
// size, so it grows with the database until the writer's cache is full) and the rise of the peak
// of C++ allocations (the client's and the engine's own memory; SQLite and libcurl allocate
// through malloc and are not in it).
//
// Beside the till: while the back end streams the data set, a page writes one sale every 10 ms (an
// order row and three line rows in local-only tables, one transaction on a writer lease) and the
// waits for the lease, from asking to holding, are shown: first with checkpoints of 1,000
// operations, then with the whole data set as one checkpoint, whose apply is one transaction.
//
// The till's first synchronisation (seed): the back end's large seed of `operations` products
// through the whole client with the till's schema (tools/dev-backend/app-schema.json), signed in as
// the Kilele cashier, timed from connect until every stream the sync status lists has synced.
//
// Every scenario runs in a child process of its own (with its own back end), so that its memory
// figures and threads are its own. QUORVEL_BENCH_SYNC_DELAY_MS=5 runs it all on a slow disk, whose
// syncs each take 5 ms longer (slow_disk.hpp).
//
//   sync_download_bench [operations] [rounds] [all|download|till|seed|<one scenario>]
// (defaults 100000, 5 and all, which is download and till; rows of 200 bytes in 4 buckets and 2
// tables, 100 operations per line, the download as one checkpoint; one scenario, baseline-ndjson,
// baseline-bson, client-ndjson, client-bson, till-1000 or till-one, runs once in this process, for
// a profiler)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_backend.hpp"
#include "child_run.hpp"
#include "memory.hpp"
#include "ostrel/connector.hpp"
#include "slow_disk.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "ostrel/watch.hpp"
#include "runtime/runtime.hpp"
#include "test_support/dev_backend.hpp"
#include "test_support/ostrel/dev_backend_connector.hpp"
#include "test_support/ostrel/generated_data.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace client = ostrel::client;

constexpr std::string_view kDataTablePrefix = "ot_data__t";  // the generated tables t0 and t1

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_download_bench: %s\n", what.c_str());
  std::exit(1);
}

// The generated schema with two local-only tables of the till's sales added.
std::string till_schema() {
  std::string schema = test_support::kGeneratedSchema;
  constexpr std::string_view kEnd = "],\"raw_tables\":[]}";
  const std::string flags =
      R"("indexes":[],"include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
      R"("ignore_empty_update":false})";
  std::string local =
      R"(,{"name":"sales","view_name":"sales","local_only":true,"insert_only":false,"columns":[)"
      R"({"name":"total","type":"INTEGER"},{"name":"cashier","type":"TEXT"},{"name":"created_at","type":"TEXT"}],)" +
      flags +
      R"(,{"name":"sale_lines","view_name":"sale_lines","local_only":true,"insert_only":false,"columns":[)"
      R"({"name":"sale_id","type":"TEXT"},{"name":"product","type":"TEXT"},{"name":"quantity","type":"INTEGER"},)"
      R"({"name":"price","type":"INTEGER"}],)" +
      flags;
  std::size_t at = schema.rfind(kEnd);
  if (at == std::string::npos) die("the generated schema has changed its form");
  schema.insert(at, local);
  return schema;
}

// ---- measuring --------------------------------------------------------------------------------------

bench::MemoryMark g_mark;

// Called when a scenario's clock starts: memory is counted from here.
void start_counting() { g_mark = bench::start_memory_count(); }

struct Outcome {
  double seconds = 0;
  bench::MemoryFigures memory;
  // Beside the till: the writer-lease waits of the page's sales.
  int sales = 0;
  double wait_p50_ms = 0;
  double wait_p99_ms = 0;
  double wait_max_ms = 0;
  char framing[8] = {};      // as the back end chose it
  long long operations = 0;  // the first synchronisation: the operations stored
};

std::string path_in(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path path = dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
  return path.string();
}

// ---- the engine alone -------------------------------------------------------------------------------

// The stream's lines, as the client's framing reads them: text lines without their line feed, or
// whole BSON documents.
std::vector<std::string> split_lines(const std::string& bytes, bool binary) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t end;
    if (binary) {
      if (bytes.size() - at < 4) die("a BSON length cut short");
      std::uint32_t length = 0;
      for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[at + i]);
      end = at + length;
      if (length < 5 || end > bytes.size()) die("a BSON document cut short");
      lines.push_back(bytes.substr(at, length));
    } else {
      end = bytes.find('\n', at);
      if (end == std::string::npos) end = bytes.size();
      if (end > at) lines.push_back(bytes.substr(at, end - at));
      ++end;
    }
    at = end;
  }
  return lines;
}

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK)
    die(std::string(sql) + ": " + (error ? error : "?"));
}

long long count_rows(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) die(std::string(sql) + ": " + sqlite3_errmsg(db));
  long long n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  return n;
}

long long data_rows(sqlite3* db) {
  return count_rows(db, "SELECT count(*) FROM t0") + count_rows(db, "SELECT count(*) FROM t1");
}

// One event as the iteration hands it over: its own transaction around one ostrel_control call.
void control(sqlite3* db, sqlite3_stmt* stmt, const char* op, const std::string* payload, bool blob) {
  exec(db, "BEGIN");
  sqlite3_bind_text(stmt, 1, op, -1, SQLITE_STATIC);
  if (payload == nullptr) {
    sqlite3_bind_null(stmt, 2);
  } else if (blob) {
    sqlite3_bind_blob64(stmt, 2, payload->data(), payload->size(), SQLITE_STATIC);
  } else {
    sqlite3_bind_text64(stmt, 2, payload->data(), payload->size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) die(std::string(op) + ": " + sqlite3_errmsg(db));
  sqlite3_reset(stmt);
  exec(db, "COMMIT");
}

Outcome run_baseline(const std::filesystem::path& dir, int ops, bool binary) {
  bench::Backend backend = bench::Backend::start(die);
  backend.generate(ops, ops);
  std::string bytes = backend.control("GET", std::string("/dataset/bytes?framing=") + (binary ? "bson" : "ndjson"));
  backend.server.stop();
  const std::vector<std::string> lines = split_lines(bytes, binary);
  bytes = std::string();

  // The writer of a pool opened as the client opens one, initialised as the client initialises it.
  auto pool = client::open_connection_pool(path_in(dir, binary ? "baseline-bson.db" : "baseline-ndjson.db"));
  if (!pool) die("open the pool: " + pool.error().display());
  client::ConnectionLease writer = runtime::block_on(client::lease_connection(*pool, /*write=*/true));
  sqlite3* db = writer.connection();
  // The writer as the client's events use it; the pool puts FULL back for everything else.
  exec(db, "PRAGMA synchronous = NORMAL");
  client::Schema schema = client::schema_from_json(test_support::kGeneratedSchema);
  exec(db, "BEGIN");
  exec(db, "SELECT ostrel_init()");
  if (auto replaced = client::replace_schema(schema, db); !replaced) die("schema: " + replaced.error().display());
  exec(db, "COMMIT");
  std::string start = R"({"parameters":{},"schema":)";
  if (auto written = client::write_schema_json(schema, start); !written) die("schema: " + written.error().display());
  start += R"(,"include_defaults":true,"active_streams":[]})";
  const std::string established = "established";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT ostrel_control(?, ?)", -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));

  start_counting();
  auto began = Clock::now();
  control(db, stmt, "start", &start, false);
  control(db, stmt, "connection", &established, false);
  for (const std::string& line : lines) control(db, stmt, binary ? "line_binary" : "line_text", &line, binary);
  Outcome out;
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  if (long long rows = data_rows(db); rows != ops) die("baseline applied " + std::to_string(rows) + " rows");
  control(db, stmt, "stop", nullptr, false);
  sqlite3_finalize(stmt);
  return out;
}

// ---- the whole client -------------------------------------------------------------------------------

// One sale every 10 ms on the writer, as the page writes it; missed ticks are skipped, not caught up.
class Page {
 public:
  explicit Page(client::SyncDatabase database) : database_(std::move(database)) {
    thread_ = std::thread([this] { run(); });
  }
  std::vector<double> stop() {
    stop_.store(true);
    thread_.join();
    return std::move(waits_ms_);
  }

 private:
  void run() {
    auto next = Clock::now();
    for (int sale = 0; !stop_.load(); ++sale) {
      next += 10ms;
      std::this_thread::sleep_until(next);
      auto asked = Clock::now();
      if (asked - next > 10ms) next = asked;
      client::Result<client::ConnectionLease> lease = runtime::block_on(client::acquire_connection(database_, true));
      auto held = Clock::now();
      if (!lease) die("the page's writer lease: " + lease.error().display());
      waits_ms_.push_back(std::chrono::duration<double, std::milli>(held - asked).count());
      write_sale(lease->connection(), sale);
    }
  }
  static void write_sale(sqlite3* db, int sale) {
    const std::string id = "sale-" + std::to_string(sale);
    exec(db, "BEGIN");
    sqlite3_stmt* order = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO sales(id, total, cashier, created_at) VALUES (?, ?, ?, ?)", -1, &order,
                           nullptr) != SQLITE_OK) {
      die(std::string("prepare the sale: ") + sqlite3_errmsg(db));
    }
    sqlite3_bind_text(order, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(order, 2, 450 + sale % 1000);
    sqlite3_bind_text(order, 3, "Zawadi Njoroge", -1, SQLITE_STATIC);
    sqlite3_bind_text(order, 4, "2026-12-16T09:30:00.000Z", -1, SQLITE_STATIC);
    if (sqlite3_step(order) != SQLITE_DONE) die(std::string("the sale: ") + sqlite3_errmsg(db));
    sqlite3_finalize(order);
    sqlite3_stmt* line = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO sale_lines(id, sale_id, product, quantity, price) VALUES (?, ?, ?, ?, ?)",
                           -1, &line, nullptr) != SQLITE_OK) {
      die(std::string("prepare the sale's lines: ") + sqlite3_errmsg(db));
    }
    for (int i = 0; i < 3; ++i) {
      const std::string line_id = id + "-" + std::to_string(i);
      sqlite3_bind_text(line, 1, line_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(line, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(line, 3,
                        i == 0   ? "Unga Pembe 2kg"
                        : i == 1 ? "Fresh Milk 500ml"
                                 : "Sukari 1kg",
                        -1, SQLITE_STATIC);
      sqlite3_bind_int(line, 4, 1 + i);
      sqlite3_bind_int(line, 5, 150 + 10 * i);
      if (sqlite3_step(line) != SQLITE_DONE) die(std::string("a sale line: ") + sqlite3_errmsg(db));
      sqlite3_reset(line);
    }
    sqlite3_finalize(line);
    exec(db, "COMMIT");
  }

  client::SyncDatabase database_;
  std::atomic<bool> stop_{false};
  std::vector<double> waits_ms_;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// framing "" leaves it to the client's Accept; with_page runs the page beside the download.
Outcome run_client(const std::filesystem::path& dir, int ops, int per_checkpoint, std::string_view framing,
                   bool with_page) {
  bench::Backend backend = bench::Backend::start(die);
  backend.generate(ops, per_checkpoint);
  if (!framing.empty()) backend.control("PATCH", "/settings", R"({"framing":")" + std::string(framing) + R"("})");
  auto connector = test_support::DevBackendConnector::sign_in(backend.server.api_url(), backend.server.sync_url());
  if (!connector) die("sign in: " + connector.error());

  // As the program opens its database (the engine was loaded before the first fork).
  auto pool =
      client::open_connection_pool(path_in(dir, "client-" + std::string(framing.empty() ? "auto" : framing) + ".db"));
  if (!pool) die("open the pool: " + pool.error().display());
  client::SyncEnvironment environment(client::make_http_client(), *pool, client::runtime_timer());
  client::SyncDatabase database = client::new_sync_database(
      std::move(environment), client::schema_from_json(with_page ? till_schema() : test_support::kGeneratedSchema));
  client::spawn_sync_actors(client::create_sync_actors(database));
  if (auto ready = runtime::block_on(client::ensure_initialized(database)); !ready) {
    die("initialise: " + ready.error().display());
  }
  client::TableChangeStream changes = client::watch_table_updates(database);

  start_counting();
  auto began = Clock::now();
  std::optional<Page> page;
  if (with_page) page.emplace(database);
  runtime::block_on(client::connect(database, client::SyncOptions(200ms, *connector, true)));
  Clock::time_point done;
  for (;;) {
    client::TableSet changed = runtime::block_on(client::watcher_next_change(changes));
    done = Clock::now();
    bool data = std::any_of(changed.begin(), changed.end(),
                            [](const std::string& t) { return t.starts_with(kDataTablePrefix); });
    if (!data) continue;
    client::Result<client::ConnectionLease> reader = runtime::block_on(client::acquire_connection(database, false));
    if (!reader) die("a reader: " + reader.error().display());
    if (data_rows(reader->connection()) == ops) break;
  }
  Outcome out;
  out.seconds = std::chrono::duration<double>(done - began).count();
  if (page) {
    std::vector<double> waits = page->stop();
    out.sales = static_cast<int>(waits.size());
    out.wait_p50_ms = percentile(waits, 0.50);
    out.wait_p99_ms = percentile(waits, 0.99);
    out.wait_max_ms = waits.empty() ? 0 : *std::max_element(waits.begin(), waits.end());
  }
  if (auto error = client::current_sync_status(database)->download_error()) die("download: " + error->display());
  std::string streams = backend.control("GET", "/streams");
  for (const char* name : {"ndjson", "bson"}) {
    if (streams.find(std::string("\"framing\":\"") + name + "\"") != std::string::npos) {
      std::snprintf(out.framing, sizeof out.framing, "%s", name);
    }
  }
  runtime::block_on(client::disconnect(database));
  backend.server.stop();
  return out;
}

// ---- the till's first synchronisation -------------------------------------------------------------

std::string app_schema() {
  std::ifstream in(QUORVEL_APP_SCHEMA_FILE);
  if (!in) die(std::string("read ") + QUORVEL_APP_SCHEMA_FILE);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool all_streams_synced(const client::SyncStatusData& status) {
  const auto& streams = status.core().streams;
  return !streams.empty() && std::all_of(streams.begin(), streams.end(), [](const client::ActiveStreamSubscription& s) {
    return s.last_synced_at.has_value();
  });
}

Outcome run_seed(const std::filesystem::path& dir, int products) {
  auto started = test_support::DevBackend::start({.seed = "large",
                                                  .extra_args = {"--products", std::to_string(products)},
                                                  .start_limit = std::chrono::seconds(120)});
  if (!started) die("start the back end: " + started.error());
  test_support::DevBackend backend = std::move(*started);
  auto connector = test_support::DevBackendConnector::sign_in(backend.api_url(), backend.sync_url());
  if (!connector) die("sign in: " + connector.error());

  auto pool = client::open_connection_pool(path_in(dir, "seed.db"));
  if (!pool) die("open the pool: " + pool.error().display());
  client::SyncEnvironment environment(client::make_http_client(), *pool, client::runtime_timer());
  client::SyncDatabase database =
      client::new_sync_database(std::move(environment), client::schema_from_json(app_schema()));
  client::spawn_sync_actors(client::create_sync_actors(database));
  if (auto ready = runtime::block_on(client::ensure_initialized(database)); !ready) {
    die("initialise: " + ready.error().display());
  }
  client::SyncStatusStream statuses = client::watch_sync_status(database);

  start_counting();
  auto began = Clock::now();
  runtime::block_on(client::connect(database, client::SyncOptions(200ms, *connector, true)));
  for (;;) {
    client::SyncStatusSnapshot status = runtime::block_on(statuses.next());
    if (status->download_error()) die("download: " + status->download_error()->display());
    if (all_streams_synced(*status)) break;
  }
  Outcome out;
  out.seconds = std::chrono::duration<double>(Clock::now() - began).count();
  {
    client::Result<client::ConnectionLease> reader = runtime::block_on(client::acquire_connection(database, false));
    if (!reader) die("a reader: " + reader.error().display());
    out.operations = count_rows(reader->connection(), "SELECT count(*) FROM ot_oplog");
  }
  runtime::block_on(client::disconnect(database));
  backend.stop();
  return out;
}

// ---- rounds -----------------------------------------------------------------------------------------

// Runs one scenario in a child process and returns its figures; a download that never completes ends
// the run after 600 s rather than hanging it.
template <class F>
Outcome in_child(F scenario) {
  return bench::run_in_child<Outcome>(
      [&] {
        Outcome out = scenario();
        out.memory = bench::memory_since(g_mark);
        return out;
      },
      600, die);
}

std::string memory(const Outcome& o) {
  char line[128];
  std::snprintf(line, sizeof line, "peak RSS +%6ld KiB, SQLite %6ld KiB, C++ heap %6ld KiB", o.memory.peak_kib,
                o.memory.sqlite_kib, o.memory.heap_kib);
  return line;
}

void download(const std::filesystem::path& dir, int ops, int rounds) {
  const char* framings[2] = {"ndjson", "bson"};
  std::vector<double> base_seconds[2], client_seconds[2], ratios[2];
  Outcome last_client[2];
  // The order within a pair alternates from round to round, so that neither side always follows
  // the other's writes still on their way to the disk.
  for (int round = 0; round < rounds; ++round) {
    for (int f = 0; f < 2; ++f) {
      Outcome base;
      if (round % 2 == 0) base = in_child([&] { return run_baseline(dir, ops, f == 1); });
      last_client[f] = in_child([&] { return run_client(dir, ops, ops, framings[f], false); });
      if (round % 2 == 1) base = in_child([&] { return run_baseline(dir, ops, f == 1); });
      base_seconds[f].push_back(base.seconds);
      client_seconds[f].push_back(last_client[f].seconds);
      ratios[f].push_back(base.seconds / last_client[f].seconds);
    }
  }
  std::printf(
      "End to end: %d PUT operations (rows of 200 bytes, 4 buckets, 2 tables, 100 per line, one checkpoint)"
      " over loopback HTTP; medians of %d rounds\n",
      ops, rounds);
  for (int f = 0; f < 2; ++f) {
    std::printf(
        "  %-6s engine alone %8.0f ops/s   client %8.0f ops/s   ratio client/baseline %.2f (goal 0.85;"
        " rounds from %.2f to %.2f)\n",
        framings[f], ops / bench::median(base_seconds[f]), ops / bench::median(client_seconds[f]),
        bench::median(ratios[f]), *std::min_element(ratios[f].begin(), ratios[f].end()),
        *std::max_element(ratios[f].begin(), ratios[f].end()));
  }
  const int quarter = ops / 4;
  for (int f = 0; f < 2; ++f) {
    Outcome small = in_child([&] { return run_client(dir, quarter, quarter, framings[f], false); });
    std::printf("  %-6s client memory at %6d operations: %s\n", framings[f], quarter, memory(small).c_str());
    std::printf("  %-6s client memory at %6d operations: %s\n", framings[f], ops, memory(last_client[f]).c_str());
  }
}

void till(const std::filesystem::path& dir, int ops) {
  std::printf(
      "Beside the till: %d operations downloading while a page writes one sale every 10 ms"
      " (writer-lease wait, asking to holding)\n",
      ops);
  for (int per_checkpoint : {1000, ops}) {
    Outcome o = in_child([&] { return run_client(dir, ops, per_checkpoint, "", true); });
    std::printf(
        "  checkpoints of %6d: %5d sales in %.2f s (framing %s): wait p50 %.2f ms, p99 %.2f ms, longest %.2f ms%s\n",
        per_checkpoint, o.sales, o.seconds, o.framing, o.wait_p50_ms, o.wait_p99_ms, o.wait_max_ms,
        per_checkpoint == 1000 ? " (goal p99 under 20 ms)" : "");
  }
}

void seed(const std::filesystem::path& dir, int products, int rounds) {
  std::vector<double> seconds;
  long long operations = 0;
  for (int round = 0; round < rounds; ++round) {
    Outcome o = in_child([&] { return run_seed(dir, products); });
    seconds.push_back(o.seconds);
    operations = o.operations;
  }
  std::printf(
      "First synchronisation of the large seed: %d products, %lld operations, connect to every stream synced:"
      " median %.2f s of %d rounds (from %.2f to %.2f s)\n",
      products, operations, bench::median(seconds), rounds, *std::min_element(seconds.begin(), seconds.end()),
      *std::max_element(seconds.begin(), seconds.end()));
}

}  // namespace

int main(int argc, char** argv) {
  int ops = argc > 1 ? std::atoi(argv[1]) : 100000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string_view scenario = argc > 3 ? argv[3] : "all";
  const std::string_view alone[] = {"baseline-ndjson", "baseline-bson", "client-ndjson",
                                    "client-bson",     "till-1000",     "till-one"};
  const bool one = std::find(std::begin(alone), std::end(alone), scenario) != std::end(alone);
  if (ops < 4 || rounds < 1 ||
      (!one && scenario != "all" && scenario != "download" && scenario != "till" && scenario != "seed")) {
    die("usage: sync_download_bench [operations] [rounds] [all|download|till|seed|<one scenario>]");
  }
  if (const int delay_ms = bench::slow_disk_from_environment(); delay_ms > 0) {
    std::printf("Slow disk: every sync %d ms longer (QUORVEL_BENCH_SYNC_DELAY_MS)\n", delay_ms);
  }
  if (auto loaded = ostrel::client::load_core_extension(); !loaded) die("load the engine: " + loaded.error().display());
  auto dir = std::filesystem::temp_directory_path() / ("sync-download-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  if (one) {
    const bool bson = scenario.ends_with("bson");
    Outcome o = scenario.starts_with("baseline") ? run_baseline(dir, ops, bson)
                : scenario.starts_with("client") ? run_client(dir, ops, ops, bson ? "bson" : "ndjson", false)
                                                 : run_client(dir, ops, scenario == "till-one" ? ops : 1000, "", true);
    std::filesystem::remove_all(dir);
    std::printf("%.*s: %.0f ops/s\n", static_cast<int>(scenario.size()), scenario.data(), ops / o.seconds);
    if (o.sales > 0)
      std::printf("  %d sales: wait p50 %.2f ms, p99 %.2f ms, longest %.2f ms\n", o.sales, o.wait_p50_ms, o.wait_p99_ms,
                  o.wait_max_ms);
    return 0;
  }
  if (scenario == "seed") {
    seed(dir, ops, rounds);
  } else {
    if (scenario != "till") download(dir, ops, rounds);
    if (scenario != "download") till(dir, ops);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
