// Leases and watchers across tasks and threads: who waits for whom, in which order connections come
// back, what a cancelled wait leaves, and that no commit's wake-up is lost.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "ostrel/pool.hpp"
#include "ostrel/watch.hpp"
#include "pool_fixture.hpp"
#include "runtime/queue.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using testing::PoolFileTest;

// The wait runs as its own task, so the test thread stays free to release the lease that the wait
// depends on.
runtime::JoinHandle<ConnectionLease> spawn_lease(std::shared_ptr<ConnectionPool> pool, bool write) {
  return runtime::spawn(lease_connection(std::move(pool), write));
}

// Blocks the test thread until the spawned wait has its lease, then moves the lease out to the
// caller, whose variable decides when it goes back.
ConnectionLease join(runtime::JoinHandle<ConnectionLease>& handle) {
  runtime::JoinResult<ConnectionLease> r = runtime::block_on(handle.join());
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// A lease wait given up after a short time; nullopt when it was cancelled.
runtime::Task<std::optional<ConnectionLease>> lease_within(std::shared_ptr<ConnectionPool> pool, bool write) {
  runtime::Task<ConnectionLease> wait = lease_connection(std::move(pool), write);
  // A lease won within the 30 ms comes back still held, and its connection stays taken until the
  // caller drops the optional.
  co_return co_await runtime::with_timeout(std::move(wait), 30ms);
}

class PoolConcurrencyTest : public PoolFileTest {
 protected:
  // A pool whose five readers the test knows, in the order given to it.
  void open_known_pool() {
    // Creates the file and its tables first: the two openings below pass no SQLITE_OPEN_CREATE, so
    // they need a file that exists.
    open_pool();
    pool_.reset();
    auto writer = open_database(path(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(writer);
    std::vector<Connection> readers;
    for (int i = 0; i < kPoolReaderCount; ++i) {
      auto reader = open_database(path(), SQLITE_OPEN_READONLY);
      ASSERT_TRUE(reader);
      // The handle is noted before the move, while `reader` still owns the connection.
      order_.push_back(reader->get());
      readers.push_back(std::move(*reader));
    }
    pool_ = create_connection_pool(std::move(*writer), std::move(readers));
  }
  // Raw handles for comparing identity only; the pool owns the connections, so they are valid no
  // longer than it is.
  std::vector<sqlite3*> order_;
};

// Free readers are handed out first in, first out, and a sixth lease waits until one of the five
// comes back.
TEST_F(PoolConcurrencyTest, SixReadLeasesOnFiveReadersInTurn) {
  open_known_pool();
  std::vector<ConnectionLease> held;
  for (int i = 0; i < kPoolReaderCount; ++i) held.push_back(lease(false));
  for (int i = 0; i < kPoolReaderCount; ++i) EXPECT_EQ(held[i].connection(), order_[i]) << i;

  auto sixth = spawn_lease(pool_, false);
  // Gives the task time to start and block. A slow start only weakens the next check; it can't
  // make it fail.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sixth.is_finished());
  sqlite3* third = held[2].connection();
  held[2].release();
  ConnectionLease got = join(sixth);
  // The other four are still held, so the reader just released is the only one that can serve the
  // wait.
  EXPECT_EQ(got.connection(), third);

  // Given back A, then B: the next two leases receive A, then B.
  held[0].release();
  held[1].release();
  // Free now are reader 0, then reader 1. A last-in, first-out list would hand out 1 here and fail
  // the check.
  ConnectionLease a = lease(false);
  ConnectionLease b = lease(false);
  EXPECT_EQ(a.connection(), order_[0]);
  EXPECT_EQ(b.connection(), order_[1]);
}

TEST_F(PoolConcurrencyTest, ReadLeasesNeverWaitForTheWriter) {
  open_known_pool();
  ConnectionLease writer = lease(true);
  std::optional<ConnectionLease> reader = runtime::block_on(lease_within(pool_, false));
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->holds_writer());
  // The same wait for a second writer runs out, which shows that the writer really was taken while
  // the read lease succeeded.
  std::optional<ConnectionLease> second_writer = runtime::block_on(lease_within(pool_, true));
  EXPECT_FALSE(second_writer.has_value());
}

// A memory pool has a single connection, so a read lease and a write lease compete for it. Both
// orders are tried: a read waiting for a write, then a write waiting for a read.
TEST_F(PoolConcurrencyTest, ReadAndWriteLeasesExcludeEachOtherOnOneConnection) {
  auto opened = open_connection_pool(":memory:");
  ASSERT_TRUE(opened);
  pool_ = *opened;
  for (bool first_write : {true, false}) {
    SCOPED_TRACE(first_write);
    ConnectionLease first = lease(first_write);
    auto waiting = spawn_lease(pool_, !first_write);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(waiting.is_finished());
    sqlite3* db = first.connection();
    first.release();
    // The joined lease is a temporary that ends with this statement, so the next round finds the
    // connection free.
    EXPECT_EQ(join(waiting).connection(), db);
  }
}

// A wait that timed out must leave the queue. If it stayed there, a connection released later
// could go to a waiter that no longer exists, and the counts below would fall short.
TEST_F(PoolConcurrencyTest, CancelledWaitsTakeNothing) {
  open_known_pool();
  {
    std::vector<ConnectionLease> held;
    for (int i = 0; i < kPoolReaderCount; ++i) held.push_back(lease(false));
    EXPECT_FALSE(runtime::block_on(lease_within(pool_, false)).has_value());
    ConnectionLease writer = lease(true);
    EXPECT_FALSE(runtime::block_on(lease_within(pool_, true)).has_value());
  }
  EXPECT_EQ(pool_->free_reader_count(), static_cast<std::size_t>(kPoolReaderCount));
  EXPECT_TRUE(pool_->writer_is_free());
  std::vector<ConnectionLease> again;
  for (int i = 0; i < kPoolReaderCount; ++i) again.push_back(lease(false));
  // The old order returns when the vector destroys its leases front to back, since readers then
  // rejoin the queue as 0 to 4.
  for (int i = 0; i < kPoolReaderCount; ++i) EXPECT_EQ(again[i].connection(), order_[i]);
  EXPECT_TRUE(runtime::block_on(lease_within(pool_, true)).has_value());
}

// The stream is borrowed and must outlive the task. The queue is passed by value, yet the test
// receives from its own copy, so copies share one queue. The task ends after `count` changes.
runtime::Task<void> forward_changes(TableChangeStream* stream, runtime::UnboundedQueue<TableSet> out, int count) {
  for (int i = 0; i < count; ++i) out.push(co_await watcher_next_change(*stream));
}

// Each commit is awaited before the next one, so a lost wake-up shows as a timeout at that commit
// and can't be hidden by a later one.
TEST_F(PoolConcurrencyTest, EveryCommitWakesAWaitingWatcher) {
  constexpr int kCommits = 10000;
  open_pool();
  // Set on the pool's one writer connection, so it holds for all the commits below and spares each
  // of them a disk sync.
  write("PRAGMA synchronous = OFF");
  TableChangeStream stream(register_table_watcher(pool_->watchers(), AllTables{}));
  runtime::UnboundedQueue<TableSet> seen;
  auto reader = runtime::spawn(forward_changes(&stream, seen, kCommits));
  int delivered = 0;
  for (int i = 0; i < kCommits; ++i) {
    // Odd rounds change orders and even ones orders_line_items, so a set left over from the round
    // before would not match.
    write(i % 2 ? "INSERT INTO orders(total) VALUES (1)" : "INSERT INTO orders_line_items(order_id) VALUES (1)");
    runtime::Task<std::optional<TableSet>> next = runtime::with_timeout(seen.receive(), 5s);
    std::optional<TableSet> got = runtime::block_on(std::move(next));
    ASSERT_TRUE(got.has_value()) << "commit " << i << " woke nobody";
    EXPECT_EQ(*got, TableSet{i % 2 ? "orders" : "orders_line_items"});
    ++delivered;
  }
  EXPECT_EQ(delivered, kCommits);
  EXPECT_TRUE(runtime::block_on(reader.join()).has_value());
}

// A waiting stream looks for changes twice, and the hook puts a notification in the gap between,
// where a wait that looked just once would sleep through it.
TEST_F(PoolConcurrencyTest, NotificationBetweenTheTwoLooksIsDelivered) {
  auto registry = std::make_shared<TableWatcherRegistry>();
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered);
    TableChangeStream stream(filtered ? register_table_watcher(registry, Filtered{{"orders"}})
                                      : register_table_watcher(registry, AllTables{}));
    std::atomic<int> hook_runs = 0;
    stream.between_looks_for_testing = [&] {
      // Only the first run notifies; a further run would still be counted and fail the check for
      // exactly one.
      if (hook_runs.fetch_add(1) == 0)
        notify_table_watchers(*registry, std::make_shared<const TableSet>(TableSet{"orders"}));
    };
    runtime::Task<TableSet> next = watcher_next_change(stream);
    std::optional<TableSet> got = runtime::block_on(runtime::with_timeout(std::move(next), 5s));
    ASSERT_TRUE(got.has_value());
    // The unfiltered stream gets the table's name, while the filtered one is woken with an empty
    // set, even though orders is in its filter.
    EXPECT_EQ(*got, filtered ? TableSet{} : TableSet{"orders"});
    EXPECT_EQ(hook_runs.load(), 1);
  }
}

}  // namespace
}  // namespace ostrel::client
