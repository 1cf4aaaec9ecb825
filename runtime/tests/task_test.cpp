// Spawning, joining and aborting tasks: an abort must reach whatever the task
// waits in, unwind it, and leave the primitive as if the wait never happened.
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include "runtime/ack.hpp"
#include "runtime/channel.hpp"
#include "runtime/event.hpp"
#include "runtime/mutex.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "runtime/time.hpp"
#include "test_support/eventually.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using test_support::eventually;
using testing::Probe;

// Everything a task might be parked in, kept by the test so that it can look at
// the primitive after the abort.
struct Fixture {
  AsyncMutex<> mutex;
  std::optional<AsyncMutex<>::Guard> held = mutex.try_lock();
  UnboundedQueue<int> queue;
  std::pair<Sender<int>, Receiver<int>> empty_channel = channel<int>(1);
  std::pair<Sender<int>, Receiver<int>> full_channel = channel<int>(1);
  Event event;
  std::pair<OneshotSender<int>, OneshotReceiver<int>> shot = oneshot<int>();
  std::pair<Ack, AckWaiter> ack = make_ack();
  std::atomic<bool> inner_spawned{false};
  Fixture() { (void)full_channel.first.try_send(1); }
};

struct AbortCase {
  std::string name;
  std::function<Task<void>(Fixture*)> wait;
  // Checked after the task was aborted and joined.
  std::function<void(Fixture*)> untouched;
  // Where the primitive shows it, true once the task is parked in it; elsewhere
  // a short sleep makes that likely (an abort that comes earlier is honoured at
  // the start of the wait, so nothing can fail by timing).
  std::function<bool(Fixture*)> parked = nullptr;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const AbortCase& c, std::ostream* os) { *os << c.name; }

Task<void> parked(std::function<Task<void>(Fixture*)> wait, Fixture* f, std::atomic<int>* unwound,
                  std::promise<void>* started, std::atomic<bool>* ran_past) {
  Probe p(unwound);
  started->set_value();
  co_await wait(f);
  ran_past->store(true);
}

class AbortTest : public ::testing::TestWithParam<AbortCase> {};

// The abort comes from the test thread (not a runtime thread), after the task
// has had time to park.
TEST_P(AbortTest, CancelsTheInnerWaitAndUnwinds) {
  Fixture f;
  std::atomic<int> unwound{0};
  std::atomic<bool> ran_past{false};
  std::promise<void> started;
  auto h = spawn(parked(GetParam().wait, &f, &unwound, &started, &ran_past));
  started.get_future().wait();
  if (GetParam().parked) {
    ASSERT_TRUE(eventually([&] { return GetParam().parked(&f); }));
  } else {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto r = block_on(h.join());
  EXPECT_EQ(r, std::unexpected(Cancelled{}));
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(unwound.load(), 1);
  EXPECT_FALSE(ran_past.load());
  GetParam().untouched(&f);
}

Task<void> wait_sleep(Fixture*) { co_await sleep(1h); }
Task<void> wait_lock(Fixture* f) { (void)co_await f->mutex.lock(); }
Task<void> wait_queue(Fixture* f) { (void)co_await f->queue.receive(); }
Task<void> wait_receive(Fixture* f) { (void)co_await f->empty_channel.second.receive(); }
Task<void> wait_send(Fixture* f) { (void)co_await f->full_channel.first.send(2); }
Task<void> wait_event(Fixture* f) {
  auto l = f->event.listen();
  co_await l.wait();
}
Task<void> wait_oneshot(Fixture* f) { (void)co_await f->shot.second.receive(); }
Task<void> wait_ack(Fixture* f) { co_await f->ack.second.wait(); }
Task<void> wait_select(Fixture* f) {
  (void)co_await select(SelectOrder::kRandom, f->queue, f->empty_channel.second, f->mutex, Deadline::after(1h));
}
Task<void> wait_timeout(Fixture* f) { (void)co_await with_timeout(f->mutex.lock(), 1h); }
Task<void> wait_join(Fixture* f) {
  // The joiner is aborted, not the joined task: that one must go on.
  auto inner = spawn(wait_queue(f));
  f->inner_spawned = true;
  (void)co_await inner.join();
}

void nothing_else(Fixture*) {}
bool mutex_waiter(Fixture* f) { return f->mutex.waiter_count() == 1; }
bool event_listener(Fixture* f) { return f->event.listener_count() == 1; }
bool inner_spawned(Fixture* f) { return f->inner_spawned.load(); }
void lock_free_after_release(Fixture* f) {
  EXPECT_EQ(f->mutex.waiter_count(), 0u);
  f->held.reset();
  EXPECT_TRUE(f->mutex.try_lock());
}
void queue_keeps_next_value(Fixture* f) {
  f->queue.push(4);
  EXPECT_EQ(f->queue.size(), 1u);
  EXPECT_EQ(f->queue.try_receive(), 4);
}
void channel_keeps_next_value(Fixture* f) {
  EXPECT_TRUE(f->empty_channel.first.try_send(4));
  EXPECT_EQ(f->empty_channel.second.try_receive(), 4);
}
void send_put_nothing(Fixture* f) {
  EXPECT_EQ(f->full_channel.second.try_receive(), 1);
  EXPECT_EQ(f->full_channel.second.try_receive(), std::unexpected(TryReceiveError::kEmpty));
}
void event_registration_freed(Fixture* f) { EXPECT_EQ(f->event.listener_count(), 0u); }
void oneshot_keeps_value(Fixture* f) {
  EXPECT_TRUE(f->shot.first.send(4));
  EXPECT_EQ(f->shot.second.try_receive(), 4);
}
void select_took_nothing(Fixture* f) {
  queue_keeps_next_value(f);
  channel_keeps_next_value(f);
  lock_free_after_release(f);
}
void joined_task_still_runs(Fixture* f) {
  // wait_join's inner task still waits in the queue and gets this value.
  f->queue.push(4);
  EXPECT_TRUE(eventually([&] { return f->queue.empty(); }));
}

INSTANTIATE_TEST_SUITE_P(Waits, AbortTest,
                         ::testing::Values(AbortCase{"Sleep", wait_sleep, nothing_else},
                                           AbortCase{"MutexLock", wait_lock, lock_free_after_release, mutex_waiter},
                                           AbortCase{"QueueReceive", wait_queue, queue_keeps_next_value},
                                           AbortCase{"ChannelReceive", wait_receive, channel_keeps_next_value},
                                           AbortCase{"ChannelSend", wait_send, send_put_nothing},
                                           AbortCase{"EventWait", wait_event, event_registration_freed, event_listener},
                                           AbortCase{"OneshotReceive", wait_oneshot, oneshot_keeps_value},
                                           AbortCase{"AckWait", wait_ack, nothing_else},
                                           AbortCase{"Select", wait_select, select_took_nothing, mutex_waiter},
                                           AbortCase{"WithTimeout", wait_timeout, lock_free_after_release,
                                                     mutex_waiter},
                                           AbortCase{"Join", wait_join, joined_task_still_runs, inner_spawned}),
                         [](const auto& tp) { return tp.param.name; });

Task<int> add(int a, int b) {
  co_await yield_once();
  co_return a + b;
}

Task<void> push_later(UnboundedQueue<int> q) {
  co_await sleep(10ms);
  q.push(1);
}

TEST(TaskTest, JoinDetachAndAbortAfterFinish) {
  auto h = spawn(add(2, 3));
  auto r = block_on(h.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  EXPECT_TRUE(h.is_finished());
  h.abort();  // after the end: nothing to cancel, nothing breaks
  h.abort();

  // Dropping the handle detaches: the task still runs to its end.
  UnboundedQueue<int> q;
  { auto dropped = spawn(push_later(q)); }
  EXPECT_EQ(block_on(q.receive()), 1);

  spawn_detached(push_later(q));
  EXPECT_EQ(block_on(q.receive()), 1);
}

Task<void> sleep_with_probe(std::atomic<int>* unwound) {
  Probe p(unwound);
  co_await sleep(1h);
}

TEST(TaskTest, AbortOnDropCancelsTheOwnedTask) {
  std::atomic<int> unwound{0};
  {
    AbortOnDrop<void> owned(spawn(sleep_with_probe(&unwound)));
    EXPECT_FALSE(owned->is_finished());
  }
  EXPECT_TRUE(eventually([&] { return unwound.load() == 1; }));
}

Task<bool> runs_on_runtime() { co_return on_runtime_thread(); }

TEST(RuntimeTest, WorkersAndBlockOn) {
  EXPECT_GE(Runtime::instance().worker_count(), 2u);
  EXPECT_FALSE(on_runtime_thread());
  EXPECT_TRUE(block_on(runs_on_runtime()));
}

Task<void> throws_logic_error() {
  co_await yield_once();
  throw std::logic_error("broken invariant");
}

Task<void> calls_block_on() {
  block_on(yield_once());
  co_return;
}

TEST(TaskDeathTest, ExceptionEscapingATaskIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto h = spawn(throws_logic_error());
        std::this_thread::sleep_for(5s);
      },
      "escaped a task: broken invariant");
}

TEST(TaskDeathTest, BlockOnFromARuntimeThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        spawn_detached(calls_block_on());
        std::this_thread::sleep_for(5s);
      },
      "block_on called on a runtime thread");
}

}  // namespace
}  // namespace runtime
