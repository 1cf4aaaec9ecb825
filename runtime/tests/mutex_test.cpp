// AsyncMutex: order, mutual exclusion, cancelled waiters, guards on foreign threads.
#include "runtime/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_support/eventually.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using testing::here;
using testing::Probe;

Task<void> append_when_locked(AsyncMutex<std::vector<int>> m, int id) {
  auto g = co_await m.lock();
  g->push_back(id);
  co_await yield_once();  // hold it across a turn so later waiters really queue
}

// Each waiter starts on its own strand (its own thread, potentially) and is
// seen queued before the next starts, so arrival order is known while the
// hand-offs themselves run across the worker threads.
TEST(AsyncMutexTest, HandsTheLockOverInArrivalOrderAcrossThreads) {
  AsyncMutex<std::vector<int>> m;
  std::optional<AsyncMutex<std::vector<int>>::Guard> first = m.try_lock();
  ASSERT_TRUE(first);
  constexpr int kWaiters = 64;
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(spawn(append_when_locked(m, i)));
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == static_cast<std::size_t>(i + 1); }));
  }
  // A thread that grabs the lock whenever try_lock lets it, and marks that in the
  // record. The hand-off keeps the mutex locked from one waiter to the next, so
  // it can only get in after the last waiter.
  std::atomic<bool> started{false};
  std::thread barger([m, &started] {
    started = true;
    for (;;) {
      if (auto g = m.try_lock()) {
        (*g)->push_back(-1);
        if ((*g)->size() > kWaiters) return;
      }
      std::this_thread::yield();
    }
  });
  while (!started) std::this_thread::yield();
  first->unlock();
  for (auto& w : waiters) ASSERT_TRUE(block_on(w.join()));
  barger.join();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  expected.push_back(-1);
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, expected);
}

Task<void> count_under_lock(AsyncMutex<long> m, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m.lock();
    long v = *g;            // a plain read-modify-write split by a yield: only
    co_await yield_once();  // mutual exclusion keeps increments from being lost
    *g = v + 1;
  }
}

TEST(AsyncMutexTest, ExcludesUnderContention) {
  AsyncMutex<long> m(0L);
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kTasks; ++i) tasks.push_back(spawn(count_under_lock(m, kRounds)));
  for (auto& t : tasks) ASSERT_TRUE(block_on(t.join()));
  EXPECT_EQ(**m.try_lock(), long{kTasks} * kRounds);
}

Task<void> probe_lock(AsyncMutex<std::vector<int>> m, int id, std::atomic<int>* unwound) {
  Probe p(unwound);
  auto g = co_await m.lock();
  g->push_back(id);
}

Task<void> cancelled_waiter_scenario() {
  AsyncMutex<std::vector<int>> m;
  std::atomic<int> unwound{0};
  Executor ex = co_await here();
  auto holder = co_await m.lock();
  auto a = spawn_on(ex, probe_lock(m, 1, &unwound));
  auto b = spawn_on(ex, probe_lock(m, 2, &unwound));
  auto c = spawn_on(ex, probe_lock(m, 3, &unwound));
  EXPECT_EQ(m.waiter_count(), 3u);
  b.abort();
  EXPECT_FALSE((co_await b.join()).has_value());
  EXPECT_EQ(unwound.load(), 1);
  EXPECT_EQ(m.waiter_count(), 2u);  // b's registration is gone, not just skipped later
  holder.unlock();
  EXPECT_TRUE(co_await a.join());
  EXPECT_TRUE(co_await c.join());
  auto g = m.try_lock();
  EXPECT_TRUE(g);
  if (g) {
    EXPECT_EQ(**g, (std::vector<int>{1, 3}));
  }
  EXPECT_EQ(m.waiter_count(), 0u);
}

TEST(AsyncMutexTest, CancelledWaiterLeavesNoTrace) { block_on(cancelled_waiter_scenario()); }

Task<void> take_and_count(AsyncMutex<> m, std::atomic<int>* got) {
  auto g = co_await m.lock();
  got->fetch_add(1);
}

// The release (on a plain thread) and the abort (on the runtime) race; whichever
// wins, the lock must end up free: handed to the waiter and released by it, or
// skipped past the cancelled waiter.
TEST(AsyncMutexTest, LockHandedToAWaiterBeingCancelledIsPassedOn) {
  constexpr int kRounds = 100;
  AsyncMutex<> m;
  std::atomic<int> got{0};
  int cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    auto w = spawn(take_and_count(m, &got));
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
    std::thread releaser([g = std::move(*held)]() mutable { g.unlock(); });
    w.abort();
    releaser.join();
    if (!block_on(w.join())) ++cancelled;
    auto after = block_on(with_timeout(m.lock(), 2s));
    ASSERT_TRUE(after) << "the lock was lost in round " << round;
  }
  EXPECT_EQ(got.load() + cancelled, kRounds);
}

Task<AsyncMutex<int>::Guard> lock_it(AsyncMutex<int> m) { co_return co_await m.lock(); }

Task<int> read_when_locked(AsyncMutex<int> m) {
  auto g = co_await m.lock();
  co_return *g;
}

// The guard leaves the runtime, outlives every handle to the mutex, and is
// released from a thread that never ran a task; the waiter must still get in.
TEST(AsyncMutexTest, GuardReleasedOnAForeignThreadKeepsTheMutexAlive) {
  std::optional<AsyncMutex<int>::Guard> guard;
  JoinHandle<int> waiter;
  {
    AsyncMutex<int> m(41);
    guard.emplace(block_on(lock_it(m)));
    waiter = spawn(read_when_locked(m));
    ASSERT_TRUE(eventually([&] { return m.waiter_count() == 1; }));
  }
  **guard += 1;
  std::thread([g = std::move(*guard)]() mutable {
    EXPECT_FALSE(on_runtime_thread());
    g.unlock();
  }).join();
  auto r = block_on(waiter.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 42);
}

TEST(AsyncMutexTest, GuardMoveAndTryLock) {
  AsyncMutex<int> m(std::in_place, 5);
  auto a = m.try_lock();
  ASSERT_TRUE(a);
  EXPECT_FALSE(m.try_lock());
  AsyncMutex<int>::Guard moved(std::move(*a));
  EXPECT_FALSE(a->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(m.try_lock());  // the moved-from guard released nothing
  moved.unlock();
  moved.unlock();  // idempotent
  auto b = m.try_lock();
  ASSERT_TRUE(b);
  EXPECT_EQ(**b, 5);
}

}  // namespace
}  // namespace runtime
