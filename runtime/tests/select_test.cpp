// select(): no value lost or duplicated, order policies, and long work that
// reports into a channel surviving the selects that do not pick it.
#include "runtime/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "runtime/channel.hpp"
#include "runtime/event.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;

struct Tally {
  std::vector<int> from_channel;
  std::vector<int> from_queue;
  int timeouts = 0;
};

// Selects until the channel has ended and the queue gave its stop value; a
// Deadline that keeps expiring makes registrations be abandoned all the time.
Task<Tally> select_all(Receiver<int> rx, UnboundedQueue<int> q, SelectOrder order) {
  Tally t;
  bool channel_open = true;
  bool queue_open = true;
  while (channel_open || queue_open) {
    if (channel_open && queue_open) {
      auto r = co_await select(order, rx, q, Deadline::after(20us));
      switch (r.index()) {
        case 0:
          if (auto& v = std::get<0>(r)) t.from_channel.push_back(*v);
          else channel_open = false;
          break;
        case 1:
          if (std::get<1>(r) < 0) queue_open = false;
          else t.from_queue.push_back(std::get<1>(r));
          break;
        case 2: ++t.timeouts; break;
      }
    } else if (channel_open) {
      auto v = co_await rx.receive();
      if (v) t.from_channel.push_back(*v);
      else channel_open = false;
    } else {
      int v = co_await q.receive();
      if (v < 0) queue_open = false;
      else t.from_queue.push_back(v);
    }
  }
  co_return t;
}

void expect_exactly(std::vector<int> got, int n) {
  for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1], got[i]) << "out of order";
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
}

class SelectStressTest : public ::testing::TestWithParam<SelectOrder> {};

// Two plain threads feed both sources at the same time, so both are often ready
// at once and deliveries race with registration and abandonment.
TEST_P(SelectStressTest, BothSourcesReadyAtOnceLoseAndDuplicateNothing) {
  constexpr int kEach = 1000;
  auto [tx, rx] = channel<int>(4);
  UnboundedQueue<int> q;
  auto consumer = spawn(select_all(std::move(rx), q, GetParam()));
  std::thread to_queue([q] {
    for (int i = 0; i < kEach; ++i) q.push(i);
    q.push(-1);
  });
  std::thread to_channel([tx = std::move(tx)] {
    for (int i = 0; i < kEach; ++i) {
      // From a plain thread: spin on try_send while the consumer is behind.
      int v = i;
      while (true) {
        auto r = tx.try_send(v);
        if (r) break;
        v = r.error().value;
        std::this_thread::yield();
      }
    }
  });
  to_queue.join();
  to_channel.join();  // the last Sender goes with the thread's lambda
  auto t = block_on(consumer.join());
  ASSERT_TRUE(t);
  expect_exactly(t->from_channel, kEach);
  expect_exactly(t->from_queue, kEach);
}

INSTANTIATE_TEST_SUITE_P(Orders, SelectStressTest, ::testing::Values(SelectOrder::kPriority, SelectOrder::kRandom),
                         [](const auto& tp) {
                           return tp.param == SelectOrder::kPriority ? std::string("Priority") : std::string("Random");
                         });

Task<std::array<int, 3>> pick_counts(SelectOrder order, int rounds) {
  UnboundedQueue<int> a, b, c;
  std::array<int, 3> counts{};
  for (int i = 0; i < rounds; ++i) {
    a.push(0);
    b.push(1);
    c.push(2);
    auto r = co_await select(order, a, b, c);
    ++counts[r.index()];
    // The losers kept their values.
    int left = static_cast<int>(a.size() + b.size() + c.size());
    EXPECT_EQ(left, 2);
    (void)a.try_receive();
    (void)b.try_receive();
    (void)c.try_receive();
  }
  co_return counts;
}

TEST(SelectTest, PriorityTakesTheFirstReadySourceRandomSpreadsEvenly) {
  constexpr int kRounds = 3000;
  auto prio = block_on(pick_counts(SelectOrder::kPriority, kRounds));
  EXPECT_EQ(prio, (std::array<int, 3>{kRounds, 0, 0}));
  auto rnd = block_on(pick_counts(SelectOrder::kRandom, kRounds));
  for (int c : rnd) {
    // Expected 1000 each; a fair generator falls outside 800..1200 with a
    // probability far below one in a million.
    EXPECT_GT(c, 800);
    EXPECT_LT(c, 1200);
  }
}

// The actor shape: a long pass runs as a sub-task reporting into a oneshot,
// while the loop keeps serving commands and ticks. Selecting must never cancel
// the pass nor lose its report.
// The pass ends only some ticks after the last command was sent, so that the loop's deadline
// source fires whatever the scheduling.
Task<int> long_pass(std::atomic<int>* steps, std::atomic<bool>* commands_sent) {
  for (int i = 0; i < 20; ++i) {
    co_await sleep(1ms);
    steps->fetch_add(1);
  }
  while (!commands_sent->load()) co_await sleep(1ms);
  co_await sleep(3ms);
  co_return 99;
}

Task<void> report_into(OneshotSender<int> tx, std::atomic<int>* steps, std::atomic<bool>* commands_sent) {
  (void)tx.send(co_await long_pass(steps, commands_sent));
}

struct ActorResult {
  int commands = 0;
  int ticks = 0;
  int report = 0;
};

Task<ActorResult> actor(Receiver<int> commands, std::atomic<int>* steps, std::atomic<bool>* commands_sent) {
  ActorResult out;
  auto [tx, pass] = oneshot<int>();
  AbortOnDrop<void> running(spawn(report_into(std::move(tx), steps, commands_sent)));
  bool commands_open = true;
  bool reported = false;
  auto on_command = [&](const std::optional<int>& c) {
    if (c) ++out.commands;
    else commands_open = false;
  };
  auto on_report = [&](const std::optional<int>& r) {
    out.report = r.value_or(-1);
    reported = true;
  };
  while (commands_open || !reported) {
    const Deadline tick = Deadline::after(500us);
    if (commands_open && !reported) {
      auto r = co_await select(SelectOrder::kPriority, commands, pass, tick);
      if (r.index() == 0) on_command(std::get<0>(r));
      else if (r.index() == 1) on_report(std::get<1>(r));
      else ++out.ticks;
    } else if (commands_open) {
      auto r = co_await select(SelectOrder::kPriority, commands, tick);
      if (r.index() == 0) on_command(std::get<0>(r));
      else ++out.ticks;
    } else {
      auto r = co_await select(SelectOrder::kPriority, pass, tick);
      if (r.index() == 0) on_report(std::get<0>(r));
      else ++out.ticks;
    }
  }
  co_return out;
}

Task<void> send_commands(Sender<int> tx, int n, std::atomic<bool>* commands_sent) {
  for (int i = 0; i < n; ++i) {
    (void)co_await tx.send(i);
    co_await sleep(200us);
  }
  commands_sent->store(true);
}

TEST(SelectTest, LongWorkReportingIntoAOneshotSurvivesTheSelectsItLoses) {
  std::atomic<int> steps{0};
  std::atomic<bool> commands_sent{false};
  auto [tx, rx] = channel<int>(1);
  auto a = spawn(actor(std::move(rx), &steps, &commands_sent));
  auto s = spawn(send_commands(std::move(tx), 50, &commands_sent));
  ASSERT_TRUE(block_on(s.join()));
  auto r = block_on(a.join());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report, 99);
  EXPECT_EQ(steps.load(), 20);  // every step ran: the pass was never cancelled
  EXPECT_EQ(r->commands, 50);
  EXPECT_GT(r->ticks, 0);
}

Task<int> select_listener_and_deadline(Event e) {
  auto l = e.listen();
  e.notify_all();
  auto r = co_await select(SelectOrder::kPriority, Deadline::after(0ms), l);
  co_return static_cast<int>(r.index());
}

TEST(SelectTest, AnExpiredDeadlineIsASourceLikeAnyOther) {
  // kPriority looks at the deadline first, and it has passed.
  EXPECT_EQ(block_on(select_listener_and_deadline(Event())), 0);
}

}  // namespace
}  // namespace runtime
