// Event: register-then-recheck, who gets woken, abandoned waits, lost wake-ups.
#include "runtime/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::here;

Task<void> wait_on(EventListener* l) { co_await l->wait(); }

Task<void> registration_scenario() {
  Executor ex = co_await here();
  Event e;
  EventListener early = e.listen();
  e.notify_all();  // between listen() and wait(): kept by the listener
  EventListener late = e.listen();
  EXPECT_TRUE(early.is_notified());
  EXPECT_FALSE(late.is_notified());
  EXPECT_TRUE(co_await with_timeout(early.wait(), 0ms));
  EXPECT_FALSE(co_await with_timeout(late.wait(), 0ms));
  // The cancelled wait did not cost the registration: the next notify reaches it.
  EXPECT_EQ(e.listener_count(), 1u);
  auto waiting = spawn_on(ex, wait_on(&late));
  e.notify_all();
  EXPECT_TRUE(co_await waiting.join());
  EXPECT_EQ(e.listener_count(), 0u);
  {
    EventListener dropped = e.listen();
    EXPECT_EQ(e.listener_count(), 1u);
  }
  EXPECT_EQ(e.listener_count(), 0u);  // a dropped listener frees its registration
}

TEST(EventTest, NotifyReachesListenersRegisteredBeforeIt) { block_on(registration_scenario()); }

Task<void> abort_scenario() {
  Executor ex = co_await here();
  Event e;
  EventListener a = e.listen();
  EventListener b = e.listen();
  auto wa = spawn_on(ex, wait_on(&a));
  auto wb = spawn_on(ex, wait_on(&b));
  wa.abort();
  EXPECT_FALSE(co_await wa.join());
  e.notify_all();
  EXPECT_TRUE(co_await wb.join());
  EXPECT_TRUE(a.is_notified());  // the registration outlived the cancelled wait
}

TEST(EventTest, CancelledWaitLeavesOthersAndTheRegistrationIntact) { block_on(abort_scenario()); }

// The pattern the event exists for: a waiter re-checks a condition after
// registering. Notifiers on plain threads bump the condition and notify; every
// waiter must see its target without any help from a timeout.
Task<void> wait_for_count(Event e, std::atomic<int>* count, int target) {
  for (;;) {
    EventListener l = e.listen();
    if (count->load() >= target) co_return;
    co_await l.wait();
  }
}

TEST(EventTest, NoLostWakeUpUnderContention) {
  constexpr int kNotifiers = 4;
  constexpr int kBumps = 500;
  constexpr int kTotal = kNotifiers * kBumps;
  Event e;
  std::atomic<int> count{0};
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.push_back(spawn(wait_for_count(e, &count, (kTotal / 16) * (i + 1))));
  }
  std::vector<std::thread> notifiers;
  for (int n = 0; n < kNotifiers; ++n) {
    notifiers.emplace_back([e, &count] {
      for (int i = 0; i < kBumps; ++i) {
        count.fetch_add(1);
        e.notify_all();
      }
    });
  }
  for (auto& t : notifiers) t.join();
  for (auto& w : waiters) {
    // A lost wake-up would leave a waiter parked forever.
    auto done = block_on(with_timeout(w.join(), 5s));
    ASSERT_TRUE(done) << "a waiter missed the notification that reached its target";
    EXPECT_TRUE(*done);
  }
}

}  // namespace
}  // namespace runtime
