// Reader leases while the writer is held: the time from asking for a reader of a database file's
// pool to holding it, as the page's read leases and the sync client's reads ask for one
// (acquire_connection, what the bridge's AcquireConnection awaits for a lease without time-out), on
// a database opened as the bridge opens one (the engine loaded, one writer and five readers, the
// schema installed, the sync actors running and not connected). Three cases, in one run:
//   - the writer free: the baseline;
//   - the writer held by another lease inside an open write transaction, as a page's
//     writeTransaction or the apply of a download holds it;
//   - the writer held and writing: a thread of its own commits inserts on it, 100 rows a
//     transaction, for the whole case.
// Each lease is given back (its reader to the queue) before the next is asked for; the first
// leases of each case warm it and are not counted. Printed: the 50th and 99th percentile and the
// largest time of each case, and each held case's 99th percentile against the baseline's. The goal
// is a 99th percentile under 50 us while the writer is held.
//
//   lease_bench [LEASES]    (default 100000 leases per case, at least)
//   QUORVEL_BENCH_SYNC_DELAY_MS=5 lease_bench    on a slow disk: every sync 5 ms longer (slow_disk.hpp)
//
// The bench checks what its figures stand on, and fails without them: the writer was held in the
// held cases, and every reader was back in the pool after each case. The writing case goes on
// timing leases, a tenth as many again at a time, until the writer has inserted a row while they
// were timed, however the threads were scheduled.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "ostrel/core_extension.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "runtime/runtime.hpp"
#include "test_support/orders_schema.hpp"
#include "slow_disk.hpp"

namespace {

namespace client = ostrel::client;
using Clock = std::chrono::steady_clock;

constexpr int kWarmLeases = 1000;
constexpr double kGoalMicros = 50.0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "lease_bench: %s\n", what.c_str());
  std::exit(1);
}

void must_run(sqlite3* db, const char* sql) {
  if (auto ran = client::run_sql(db, sql); !ran) fail(ran.error().display());
}

// Appends the microseconds each of `count` reader leases took to be had to `micros`, after `warm`
// leases that are not counted.
runtime::Task<void> time_reader_leases(client::SyncDatabase database, int warm, int count,
                                       std::vector<double>* micros) {
  for (int i = -warm; i < count; ++i) {
    const Clock::time_point asked = Clock::now();
    client::Result<client::ConnectionLease> lease = co_await client::acquire_connection(database, false);
    const Clock::time_point held = Clock::now();
    if (!lease) fail(lease.error().display());
    if (lease->holds_writer()) fail("a read lease was given the writer");
    if (i >= 0) micros->push_back(std::chrono::duration<double, std::micro>(held - asked).count());
  }
}

struct Figures {
  std::size_t leases = 0;
  double p50 = 0;
  double p99 = 0;
  double most = 0;
};

// The nearest-rank percentiles.
Figures figures_of(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  const auto rank = [&](double share) {
    const auto at = static_cast<std::size_t>(std::ceil(share * static_cast<double>(micros.size())));
    return micros[std::max<std::size_t>(at, 1) - 1];
  };
  return {micros.size(), rank(0.50), rank(0.99), micros.back()};
}

struct Pool {
  client::SyncDatabase database;
  std::shared_ptr<client::ConnectionPool> connections;
};

Pool open_pool(const std::string& file) {
  if (auto loaded = client::load_core_extension(); !loaded) fail(loaded.error().display());
  auto pool = client::open_connection_pool(file);
  if (!pool) fail(pool.error().display());
  client::SyncEnvironment environment(client::make_http_client(), *pool, client::runtime_timer());
  client::SyncDatabase database =
      client::new_sync_database(std::move(environment), client::schema_from_json(test_support::kOrdersSchema));
  client::spawn_sync_actors(client::create_sync_actors(database));
  if (auto ready = runtime::block_on(client::ensure_initialized(database)); !ready) fail(ready.error().display());
  return {std::move(database), *pool};
}

// One case: `leases` timed, and then more, a tenth as many at a time, until `shown()` says that the
// case was what it stands for while they were timed; then the premise every case shares checked.
template <class Shown>
Figures run_case(const Pool& pool, int leases, Shown shown) {
  std::vector<double> micros;
  micros.reserve(static_cast<std::size_t>(leases));
  runtime::block_on(time_reader_leases(pool.database, kWarmLeases, leases, &micros));
  while (!shown()) runtime::block_on(time_reader_leases(pool.database, 0, std::max(leases / 10, 1), &micros));
  if (pool.connections->free_reader_count() != client::kPoolReaderCount) fail("a reader was not given back");
  return figures_of(std::move(micros));
}

constexpr auto kAsItIs = [] { return true; };

client::ConnectionLease lease_writer(const Pool& pool) {
  client::Result<client::ConnectionLease> writer = runtime::block_on(client::acquire_connection(pool.database, true));
  if (!writer) fail(writer.error().display());
  return std::move(*writer);
}

void print_case(const char* name, const Figures& f, const Figures* baseline) {
  std::printf("  %-32s %7zu leases   p50 %7.2f us   p99 %7.2f us   max %9.2f us", name, f.leases, f.p50, f.p99, f.most);
  if (baseline != nullptr) std::printf("   p99/baseline %.2f", f.p99 / baseline->p99);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const int leases = argc > 1 ? std::atoi(argv[1]) : 100000;
  if (leases <= 0) fail("usage: lease_bench [LEASES]");
  if (const int delay_ms = bench::slow_disk_from_environment(); delay_ms > 0) {
    std::printf("Slow disk: every sync %d ms longer (QUORVEL_BENCH_SYNC_DELAY_MS)\n", delay_ms);
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("lease-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  Figures free_writer, open_transaction, writing;
  long long written = 0;
  {
    Pool pool = open_pool((folder / "till.db").string());

    free_writer = run_case(pool, leases, kAsItIs);

    {
      client::ConnectionLease writer = lease_writer(pool);
      must_run(writer.connection(), "BEGIN IMMEDIATE");
      must_run(writer.connection(), "INSERT INTO orders(id, total, note) VALUES (uuid(), 1, 'held')");
      open_transaction = run_case(pool, leases, kAsItIs);
      if (pool.connections->writer_is_free()) fail("the writer was not held");
      must_run(writer.connection(), "ROLLBACK");
    }

    {
      client::ConnectionLease writer = lease_writer(pool);
      std::atomic<bool> stop{false};
      std::atomic<long long> rows{0};
      // The connection is this thread's alone while it runs: the lease that holds it does nothing else.
      std::thread writes([db = writer.connection(), &stop, &rows] {
        while (!stop.load(std::memory_order_relaxed)) {
          must_run(db, "BEGIN");
          for (int i = 0; i < 100; ++i) {
            must_run(db, "INSERT INTO orders(id, total, note) VALUES (uuid(), 2, 'written')");
            rows.fetch_add(1, std::memory_order_relaxed);
          }
          must_run(db, "COMMIT");
        }
      });
      // Timed only once the writes are under way.
      while (rows.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
      const long long before = rows.load(std::memory_order_relaxed);
      writing = run_case(pool, leases, [&] { return rows.load(std::memory_order_relaxed) > before; });
      written = rows.load(std::memory_order_relaxed) - before;
      const bool held = !pool.connections->writer_is_free();
      stop.store(true, std::memory_order_relaxed);
      writes.join();
      if (!held) fail("the writer was not held");
    }
  }
  std::filesystem::remove_all(folder);

  std::printf("reader lease of a database file's pool (1 writer, %d readers)\n", client::kPoolReaderCount);
  print_case("writer free (baseline)", free_writer, nullptr);
  print_case("writer held, transaction open", open_transaction, &free_writer);
  print_case("writer held, writing", writing, &free_writer);
  std::printf("  rows the writer inserted while the readers were timed: %lld\n", written);
  const bool met = open_transaction.p99 < kGoalMicros && writing.p99 < kGoalMicros;
  std::printf("  goal, p99 under %.0f us with the writer held: %s\n", kGoalMicros, met ? "met" : "not met");
  return 0;
}
