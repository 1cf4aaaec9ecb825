// Oneshot values and acknowledgements, including the "dropped counts as done" rule.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/ack.hpp"
#include "runtime/channel.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::here;

Task<std::optional<int>> receive_value(OneshotReceiver<int>* rx) { co_return co_await rx->receive(); }

Task<void> oneshot_scenario() {
  Executor ex = co_await here();
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = spawn_on(ex, receive_value(&rx));
    EXPECT_TRUE(tx.send(3));
    EXPECT_FALSE(tx.valid());
    auto r = co_await waiting.join();
    EXPECT_TRUE(r && *r == 3);
    EXPECT_EQ(co_await rx.receive(), std::nullopt);  // taken: nothing more comes
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiting = spawn_on(ex, receive_value(&rx));
    { OneshotSender<int> gone = std::move(tx); }
    auto r = co_await waiting.join();
    EXPECT_TRUE(r && *r == std::nullopt);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { OneshotReceiver<int> gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto s = tx.send(4);
    EXPECT_TRUE(!s && s.error() == 4);
  }
  {
    // A cancelled receive leaves the value for the next one.
    auto [tx, rx] = oneshot<int>();
    auto waiting = spawn_on(ex, receive_value(&rx));
    waiting.abort();
    EXPECT_FALSE(co_await waiting.join());
    EXPECT_TRUE(tx.send(5));
    EXPECT_TRUE(rx.is_ready());
    EXPECT_EQ(rx.try_receive(), 5);
  }
}

TEST(OneshotTest, ValueDroppedSenderAndGoneReceiver) { block_on(oneshot_scenario()); }

struct Flush {
  Ack done;
};

Task<void> handle_flushes(Receiver<Flush> rx, int handle_first_n) {
  for (int handled = 0; handled < handle_first_n; ++handled) {
    auto f = co_await rx.receive();
    if (!f) co_return;
    f->done.complete();
  }
  // Goes away with messages still buffered: their acks complete by being dropped.
}

// The waiter must come back in every one of these cases, and cannot tell them
// apart.
TEST(AckTest, CompletesWhenHandledAndWhenDroppedUnhandled) {
  auto [tx, rx] = channel<Flush>(4);
  std::vector<AckWaiter> waiters;
  for (int i = 0; i < 4; ++i) {
    auto [ack, waiter] = make_ack();
    ASSERT_TRUE(tx.try_send(Flush{std::move(ack)}));
    waiters.push_back(std::move(waiter));
  }
  EXPECT_FALSE(waiters[0].is_completed());
  auto actor = spawn(handle_flushes(std::move(rx), 2));
  ASSERT_TRUE(block_on(actor.join()));
  for (auto& w : waiters) {
    EXPECT_TRUE(block_on(with_timeout(w.wait(), 5s))) << "an ack never completed";
    EXPECT_TRUE(w.is_completed());
  }
  // A message that never got into the channel is dropped by the failed send.
  auto [ack, waiter] = make_ack();
  auto s = tx.try_send(Flush{std::move(ack)});
  ASSERT_FALSE(s);
  EXPECT_FALSE(waiter.is_completed());  // the value came back: the Ack is alive in it
  { Flush gone = std::move(s.error().value); }
  EXPECT_TRUE(waiter.is_completed());
}

Task<void> wait_for_ack(AckWaiter w) { co_await w.wait(); }

TEST(AckTest, CopiesCompleteOnceAndOnlyTheLastDropCounts) {
  auto [ack, waiter] = make_ack();
  Ack copy = ack;
  { Ack gone = std::move(ack); }
  EXPECT_FALSE(waiter.is_completed());  // one copy still holds it
  auto w = spawn(wait_for_ack(std::move(waiter)));
  // Completing from several threads at once counts as one completion.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([c = copy]() mutable { c.complete(); });
  for (auto& t : ts) t.join();
  EXPECT_TRUE(block_on(w.join()));
  copy.complete();  // harmless afterwards
}

}  // namespace
}  // namespace runtime
