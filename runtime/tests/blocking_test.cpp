// spawn_blocking: off the workers, many at once, and not interrupted by abort.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

Task<bool> threads_seen() {
  bool before = on_runtime_thread();
  bool inside = co_await spawn_blocking([] { return on_runtime_thread(); });
  bool after = on_runtime_thread();
  co_return before && !inside && after;
}

TEST(SpawnBlockingTest, RunsOffTheWorkersAndResumesOnThem) { EXPECT_TRUE(block_on(threads_seen())); }

Task<std::unique_ptr<int>> move_only_result() {
  // Named first: see the note on g++ 12 in runtime.hpp.
  auto hand_over = [p = std::make_unique<int>(6)]() mutable { return std::move(p); };
  co_return co_await spawn_blocking(std::move(hand_over));
}

TEST(SpawnBlockingTest, CarriesMoveOnlyResultsAndVoid) {
  auto p = block_on(move_only_result());
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 6);
  std::atomic<bool> ran{false};
  block_on([](std::atomic<bool>* r) -> Task<void> { co_await spawn_blocking([r] { r->store(true); }); }(&ran));
  EXPECT_TRUE(ran.load());
}

// A rendezvous that only completes if all parties block at the same time: more
// parties than workers, so it needs the pool to grow past them.
struct Rendezvous {
  explicit Rendezvous(int n) : missing(n) {}
  bool arrive_and_wait() {
    std::unique_lock lock(m);
    if (--missing == 0) all_here.notify_all();
    return all_here.wait_for(lock, 10s, [&] { return missing == 0; });
  }
  std::mutex m;
  std::condition_variable all_here;
  int missing;
};

Task<bool> blocking_party(Rendezvous* r) {
  co_return co_await spawn_blocking([r] { return r->arrive_and_wait(); });
}

TEST(SpawnBlockingTest, ManyBlockingCallsRunConcurrently) {
  const int parties = static_cast<int>(Runtime::instance().worker_count()) * 4;
  Rendezvous r(parties);
  std::vector<JoinHandle<bool>> hs;
  for (int i = 0; i < parties; ++i) hs.push_back(spawn(blocking_party(&r)));
  for (auto& h : hs) {
    auto ok = block_on(h.join());
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok) << "blocking calls were serialised";
  }
  EXPECT_GE(Runtime::instance().blocking_thread_count(), static_cast<std::size_t>(parties));
}

struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;
  bool finished = false;
};

Task<void> blocked_then_more(Gate* g, std::atomic<bool>* ran_past) {
  co_await spawn_blocking([g] {
    std::unique_lock lock(g->m);
    g->entered = true;
    g->cv.notify_all();
    g->cv.wait(lock, [&] { return g->open; });
    g->finished = true;
  });
  co_await yield_once();  // the first wait after the abort: unwinds here
  ran_past->store(true);
}

TEST(SpawnBlockingTest, AbortWaitsForTheRunningCallAndTakesEffectAfterIt) {
  Gate g;
  std::atomic<bool> ran_past{false};
  auto h = spawn(blocked_then_more(&g, &ran_past));
  {
    std::unique_lock lock(g.m);
    g.cv.wait(lock, [&] { return g.entered; });
  }
  h.abort();
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(h.is_finished());  // nothing it uses was let go under the call
  {
    std::lock_guard lock(g.m);
    g.open = true;
  }
  g.cv.notify_all();
  EXPECT_FALSE(block_on(h.join()));
  EXPECT_TRUE(g.finished);
  EXPECT_FALSE(ran_past.load());
}

}  // namespace
}  // namespace runtime
