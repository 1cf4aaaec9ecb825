// Sleeping, deadlines and timeouts, with the zero-duration rule in particular.
#include "runtime/time.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/channel.hpp"
#include "runtime/event.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "test_support/eventually.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::Probe;

// --- with a zero duration, what can complete without waiting succeeds -----------

struct ZeroCase {
  std::string name;
  // Runs with_timeout(<operation>, 0) on a prepared primitive; returns whether
  // it succeeded, and checks the primitive afterwards.
  std::function<Task<bool>()> run;
  bool succeeds;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const ZeroCase& c, std::ostream* os) { *os << c.name; }

Task<bool> free_mutex() {
  AsyncMutex<int> m(1);
  auto g = co_await with_timeout(m.lock(), 0ms);
  co_return g&&** g == 1;
}

Task<bool> locked_mutex() {
  AsyncMutex<int> m(1);
  auto held = m.try_lock();
  auto g = co_await with_timeout(m.lock(), 0ms);
  EXPECT_EQ(m.waiter_count(), 0u);  // the abandoned lock left no waiter behind
  held.reset();
  EXPECT_TRUE(m.try_lock());
  co_return g.has_value();
}

Task<bool> non_empty_queue() {
  UnboundedQueue<int> q;
  q.push(1);
  auto v = co_await with_timeout(q.receive(), 0ms);
  co_return v == 1;
}

Task<bool> empty_queue() {
  UnboundedQueue<int> q;
  auto v = co_await with_timeout(q.receive(), 0ms);
  q.push(2);  // must stay queued: no half-dead receiver may take it
  EXPECT_EQ(q.size(), 1u);
  co_return v.has_value();
}

Task<bool> channel_with_value() {
  auto [tx, rx] = channel<int>(1);
  (void)tx.try_send(3);
  auto v = co_await with_timeout(rx.receive(), 0ms);
  co_return v&&* v == 3;
}

Task<bool> full_channel_send() {
  auto [tx, rx] = channel<int>(1);
  (void)tx.try_send(3);
  auto s = co_await with_timeout(tx.send(4), 0ms);
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::kEmpty));  // 4 not put
  co_return s.has_value();
}

Task<bool> notified_listener() {
  Event e;
  auto l = e.listen();
  e.notify_all();
  auto r = co_await with_timeout(l.wait(), 0ms);
  co_return r.has_value();
}

Task<bool> quiet_listener() {
  Event e;
  auto l = e.listen();
  auto r = co_await with_timeout(l.wait(), 0ms);
  co_return r.has_value();
}

Task<bool> ready_oneshot() {
  auto [tx, rx] = oneshot<int>();
  (void)tx.send(5);
  auto r = co_await with_timeout(rx.receive(), 0ms);
  co_return r&&* r == 5;
}

Task<bool> negative_duration_waiting() {
  UnboundedQueue<int> q;
  auto v = co_await with_timeout(q.receive(), -5s);
  co_return v.has_value();
}

Task<bool> plain_computation() {
  auto v = co_await with_timeout([](int x) -> Task<int> { co_return x * 2; }(21), 0ms);
  co_return v == 42;
}

Task<bool> yield_counts_as_waiting() {
  auto v = co_await with_timeout(yield_once(), 0ms);
  co_return v.has_value();
}

class ZeroTimeoutTest : public ::testing::TestWithParam<ZeroCase> {};

TEST_P(ZeroTimeoutTest, Run) {
  // Repeated: the outcome must not depend on scheduling.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(block_on(GetParam().run()), GetParam().succeeds);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZeroTimeoutTest,
    ::testing::Values(ZeroCase{"FreeMutex", free_mutex, true}, ZeroCase{"LockedMutex", locked_mutex, false},
                      ZeroCase{"NonEmptyQueue", non_empty_queue, true}, ZeroCase{"EmptyQueue", empty_queue, false},
                      ZeroCase{"ChannelWithValue", channel_with_value, true},
                      ZeroCase{"FullChannelSend", full_channel_send, false},
                      ZeroCase{"NotifiedListener", notified_listener, true},
                      ZeroCase{"QuietListener", quiet_listener, false}, ZeroCase{"ReadyOneshot", ready_oneshot, true},
                      ZeroCase{"NegativeDurationWaiting", negative_duration_waiting, false},
                      ZeroCase{"PlainComputation", plain_computation, true},
                      ZeroCase{"YieldCountsAsWaiting", yield_counts_as_waiting, false}),
    [](const auto& tp) { return tp.param.name; });

// --- non-zero limits ------------------------------------------------------------

Task<int> slow_value(std::chrono::milliseconds d, std::atomic<int>* unwound) {
  Probe p(unwound);
  co_await sleep(d);
  co_return 7;
}

TEST(TimeTest, TimeoutReturnsInTimeResultsAndCancelsLateOnes) {
  std::atomic<int> unwound{0};
  EXPECT_EQ(block_on(with_timeout(slow_value(1ms, &unwound), 5s)), 7);
  EXPECT_EQ(unwound.load(), 1);

  const auto start = Clock::now();
  EXPECT_EQ(block_on(with_timeout(slow_value(1h, &unwound), 20ms)), std::nullopt);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(unwound.load(), 2);  // the sub-task was unwound before with_timeout returned
}

TEST(TimeTest, DurationsTooLargeForADeadlineMeanNoLimit) {
  std::atomic<int> unwound{0};
  EXPECT_TRUE(Deadline::after(std::chrono::hours::max()).is_never());
  EXPECT_TRUE(Deadline::after(std::chrono::nanoseconds::max()).is_never());
  EXPECT_FALSE(Deadline::after(24h).is_never());
  EXPECT_EQ(block_on(with_timeout(slow_value(2ms, &unwound), std::chrono::hours::max())), 7);
  EXPECT_EQ(block_on(with_timeout(slow_value(2ms, &unwound), Clock::duration::max())), 7);
}

// The stop is an event another thread notifies: a task that is done first gives its value and
// leaves the listener as it was; one that is still waiting is cancelled and unwound first.
Task<std::optional<int>> until_notified(Event stop, std::chrono::milliseconds d, std::atomic<int>* unwound,
                                        bool* notified_after) {
  EventListener listener = stop.listen();
  std::optional<int> value = co_await with_stop(slow_value(d, unwound), listener);
  *notified_after = listener.is_notified();
  co_return value;
}

TEST(TimeTest, WithStopEndsTheTaskOnceItsSourceGivesSomething) {
  std::atomic<int> unwound{0};
  Event stop;
  bool notified = true;
  EXPECT_EQ(block_on(until_notified(stop, 1ms, &unwound, &notified)), 7);
  EXPECT_EQ(unwound.load(), 1);
  EXPECT_FALSE(notified);

  std::thread notifier([&] {
    (void)test_support::eventually([&] { return stop.listener_count() == 1; });
    stop.notify_all();
  });
  EXPECT_EQ(block_on(until_notified(stop, 1h, &unwound, &notified)), std::nullopt);
  notifier.join();
  EXPECT_EQ(unwound.load(), 2);  // the sub-task was unwound before with_stop returned
  EXPECT_TRUE(notified);
}

Task<void> timeout_around_probe(std::atomic<int>* unwound, std::atomic<bool>* started) {
  started->store(true);
  (void)co_await with_timeout(slow_value(1h, unwound), 1h);
}

TEST(TimeTest, CancellingTheCallerUnwindsTheInnerTaskFirst) {
  std::atomic<int> unwound{0};
  std::atomic<bool> started{false};
  auto h = spawn(timeout_around_probe(&unwound, &started));
  // Once started, the inner task is running before the timeout's first wait
  // (it starts inline on the caller's strand).
  ASSERT_TRUE(test_support::eventually([&] { return started.load(); }));
  h.abort();
  EXPECT_FALSE(block_on(h.join()));
  EXPECT_EQ(unwound.load(), 1);  // no wait needed: joined only after the inner unwound
}

Task<void> sleep_for(Clock::duration d) { co_await sleep(d); }

TEST(TimeTest, SleepWaitsAtLeastItsDuration) {
  const auto start = Clock::now();
  block_on(sleep_for(15ms));
  EXPECT_GE(Clock::now() - start, 15ms);
  block_on(sleep_for(-1s));  // negative: no wait at all, and no hang
  const auto t = Clock::now() + 10ms;
  block_on(sleep_until(t));
  EXPECT_GE(Clock::now(), t);
}

}  // namespace
}  // namespace runtime
