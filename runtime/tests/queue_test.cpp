// UnboundedQueue: exact delivery under contention, abandoned receives.
#include "runtime/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

constexpr int kStop = -1;

enum class ReceiveStyle { kPlain, kZeroTimeout, kShortTimeout };

// Receives until the stop value. The timeout styles abandon receives all the
// time, racing with pushes on other threads: none of them may swallow a value.
Task<std::vector<int>> drain(UnboundedQueue<int> q, ReceiveStyle style) {
  std::vector<int> got;
  for (;;) {
    std::optional<int> v;
    switch (style) {
      case ReceiveStyle::kPlain: v = co_await q.receive(); break;
      case ReceiveStyle::kZeroTimeout:
        v = co_await with_timeout(q.receive(), 0ms);
        if (!v) co_await yield_once();
        break;
      case ReceiveStyle::kShortTimeout: v = co_await with_timeout(q.receive(), 50us); break;
    }
    if (!v) continue;
    if (*v == kStop) co_return got;
    got.push_back(*v);
  }
}

TEST(UnboundedQueueTest, EveryValueReachesExactlyOneReceiverInOrder) {
  constexpr int kProducers = 6;
  constexpr int kPerProducer = 2000;
  const ReceiveStyle styles[] = {ReceiveStyle::kPlain, ReceiveStyle::kPlain, ReceiveStyle::kZeroTimeout,
                                 ReceiveStyle::kShortTimeout};
  UnboundedQueue<int> q;
  std::vector<JoinHandle<std::vector<int>>> receivers;
  for (ReceiveStyle s : styles) receivers.push_back(spawn(drain(q, s)));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([q, p] {
      for (int i = 0; i < kPerProducer; ++i) q.push(p * kPerProducer + i);
    });
  }
  for (auto& t : producers) t.join();
  for (std::size_t i = 0; i < std::size(styles); ++i) q.push(kStop);

  std::vector<int> all;
  for (auto& r : receivers) {
    auto got = block_on(r.join());
    ASSERT_TRUE(got);
    // FIFO: what one receiver sees of one producer is in push order.
    std::vector<int> last(kProducers, -1);
    for (int v : *got) {
      int p = v / kPerProducer;
      EXPECT_LT(last[p], v);
      last[p] = v;
    }
    all.insert(all.end(), got->begin(), got->end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  EXPECT_TRUE(q.empty());
}

Task<int> receive_one(UnboundedQueue<int> q) { co_return co_await q.receive(); }

Task<void> abandoned_queue_receive() {
  UnboundedQueue<int> q;
  Executor ex = co_await here();
  auto a = spawn_on(ex, receive_one(q));
  auto b = spawn_on(ex, receive_one(q));
  a.abort();
  EXPECT_FALSE(co_await a.join());
  q.push(7);  // goes past the cancelled receive to b
  auto rb = co_await b.join();
  EXPECT_TRUE(rb && *rb == 7);
  q.push(8);
  q.push(9);
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.try_receive(), 8);
  EXPECT_EQ(co_await q.receive(), 9);
  EXPECT_EQ(q.try_receive(), std::nullopt);
}

TEST(UnboundedQueueTest, CancelledReceiveTakesNothing) { block_on(abandoned_queue_receive()); }

// The push hands 7 to the parked receiver (its resumption is queued behind us on
// the strand) and the abort comes right after, before it runs. The value is the
// receiver's already: it must come out as its result, not vanish with its frame.
Task<void> handed_then_cancelled_scenario() {
  UnboundedQueue<int> q;
  Executor ex = co_await here();
  for (int round = 0; round < 20; ++round) {
    auto r = spawn_on(ex, receive_one(q));
    q.push(round);
    r.abort();
    auto got = co_await r.join();
    const bool still_queued = q.try_receive() == round;
    EXPECT_TRUE((got && *got == round) || still_queued) << "value " << round << " was lost";
    EXPECT_FALSE(got && still_queued) << "value " << round << " was delivered twice";
  }
}

TEST(UnboundedQueueTest, ValueHandedToAReceiverAsItIsCancelledIsNotLost) { block_on(handed_then_cancelled_scenario()); }

}  // namespace
}  // namespace runtime
