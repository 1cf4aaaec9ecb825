// Bounded channel: both ends going away, back-pressure, abandoned sends and
// receives, and exact delivery under contention.
#include "runtime/channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "test_util.hpp"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using testing::here;

// Takes its own Sender, so the channel counts one more live sender until this task's frame is
// gone. The result hands back the value if the send fails.
Task<std::expected<void, SendError<int>>> send_one(Sender<int> tx, int v) { co_return co_await tx.send(v); }

// Borrows the receiver, since there is only one end to receive from; the caller must keep it alive
// until the task is joined.
Task<std::optional<int>> receive_one(Receiver<int>* rx) { co_return co_await rx->receive(); }

// --- the end of a channel, seen from either side -------------------------------

struct CloseCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  // A factory rather than a task: each call makes a fresh coroutine, with its own channel.
  std::function<Task<void>()> run;
};

// Names the case in test output instead of dumping its bytes.
void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

Task<void> senders_gone_after_buffering() {
  auto [tx, rx] = channel<int>(3);
  Sender<int> tx2 = tx;
  EXPECT_TRUE(co_await tx.send(1));
  EXPECT_TRUE(co_await tx2.send(2));
  { Sender<int> gone = std::move(tx); }
  EXPECT_EQ(rx.try_receive(), 1);
  { Sender<int> gone = std::move(tx2); }  // the last sender: 2 is still buffered
  EXPECT_EQ(co_await rx.receive(), 2);
  EXPECT_EQ(co_await rx.receive(), std::nullopt);
  // Drained and without senders reads as kClosed; an empty channel that still has a sender gives
  // kEmpty instead.
  EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::kClosed));
}

Task<void> last_sender_gone_wakes_waiting_receiver() {
  Executor ex = co_await here();
  auto [tx, rx] = channel<int>(1);
  auto waiting = spawn_on(ex, receive_one(&rx));
  { Sender<int> copy = tx; }  // not the last one: nothing happens
  EXPECT_FALSE(waiting.is_finished());
  { Sender<int> gone = std::move(tx); }
  auto r = co_await waiting.join();
  // Two layers: r is empty if the task was aborted, while *r is what receive() returned, here
  // nullopt for the closed channel.
  EXPECT_TRUE(r && !r->has_value());
}

Task<void> receiver_gone() {
  Executor ex = co_await here();
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(co_await tx.send(1));
  // The slot already holds 1, so this send has to wait and is still pending when the receiver
  // goes.
  auto blocked = spawn_on(ex, send_one(tx, 2));
  EXPECT_FALSE(blocked.is_finished());
  { Receiver<int> gone = std::move(rx); }
  auto r = co_await blocked.join();
  EXPECT_TRUE(r && !r->has_value() && r->error().value == 2);  // the value comes back
  EXPECT_TRUE(tx.is_closed());
  auto s = co_await tx.send(3);
  EXPECT_TRUE(!s && s.error().value == 3);
  auto t = tx.try_send(4);
  EXPECT_TRUE(!t && t.error().kind == TrySendErrorKind::kClosed && t.error().value == 4);
}

// Unlike destroying the receiver, close() refuses new values but leaves the buffered ones
// readable.
Task<void> receiver_closes_then_drains() {
  Executor ex = co_await here();
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(co_await tx.send(1));
  auto blocked = spawn_on(ex, send_one(tx, 2));
  rx.close();
  auto r = co_await blocked.join();
  EXPECT_TRUE(r && !r->has_value() && r->error().value == 2);
  // The slot still holds 1 and the next receive comes only after this line, so a send that waited
  // for room instead of failing would hang here.
  EXPECT_FALSE(co_await tx.send(3));
  EXPECT_EQ(co_await rx.receive(), 1);  // what was buffered before close
  EXPECT_EQ(co_await rx.receive(), std::nullopt);
}

class ChannelCloseTest : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ChannelCloseTest, Run) { block_on(GetParam().run()); }

INSTANTIATE_TEST_SUITE_P(Ends, ChannelCloseTest,
                         ::testing::Values(CloseCase{"SendersGoneAfterBuffering", senders_gone_after_buffering},
                                           CloseCase{"LastSenderGoneWakesWaitingReceiver",
                                                     last_sender_gone_wakes_waiting_receiver},
                                           CloseCase{"ReceiverGone", receiver_gone},
                                           CloseCase{"ReceiverClosesThenDrains", receiver_closes_then_drains}),
                         [](const auto& tp) { return tp.param.name; });

// --- capacity 1 -----------------------------------------------------------------

Task<void> back_pressure_scenario() {
  Executor ex = co_await here();
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(co_await tx.send(1));  // room for exactly one
  // try_send never waits: it returns the refused value with the reason, kFull here as against
  // kClosed once the receiver is gone.
  auto t = tx.try_send(99);
  EXPECT_TRUE(!t && t.error().kind == TrySendErrorKind::kFull && t.error().value == 99);
  // The checks below rely on waiting senders being served in order. The slot goes 1, 2, 3, and
  // each receive lets in exactly one more value.
  auto second = spawn_on(ex, send_one(tx, 2));
  auto third = spawn_on(ex, send_one(tx, 3));
  EXPECT_FALSE(second.is_finished());
  EXPECT_FALSE(third.is_finished());
  EXPECT_EQ(co_await rx.receive(), 1);
  // Taking 1 moved the first waiting message into the slot and released only
  // its sender.
  EXPECT_TRUE(co_await second.join());
  EXPECT_FALSE(third.is_finished());
  EXPECT_EQ(rx.try_receive(), 2);
  EXPECT_TRUE(co_await third.join());
  EXPECT_EQ(rx.try_receive(), 3);
  EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::kEmpty));
}

TEST(ChannelTest, CapacityOneMakesTheNextSenderWaitForTheReceiver) { block_on(back_pressure_scenario()); }

// --- abandoned operations -------------------------------------------------------

Task<void> abandoned_send_scenario() {
  Executor ex = co_await here();
  auto [tx, rx] = channel<int>(1);
  EXPECT_TRUE(co_await tx.send(1));
  auto a = spawn_on(ex, send_one(tx, 2));
  auto b = spawn_on(ex, send_one(tx, 3));
  a.abort();
  // Joined before anything is received: until the abort has taken effect, a freed slot could still
  // rightly go to 2.
  EXPECT_FALSE(co_await a.join());
  EXPECT_EQ(co_await rx.receive(), 1);
  EXPECT_TRUE(co_await b.join());
  EXPECT_EQ(co_await rx.receive(), 3);  // 2 was never put in
  EXPECT_EQ(rx.try_receive(), std::unexpected(TryReceiveError::kEmpty));
}

Task<void> abandoned_channel_receive() {
  Executor ex = co_await here();
  auto [tx, rx] = channel<int>(1);
  auto waiting = spawn_on(ex, receive_one(&rx));
  waiting.abort();
  EXPECT_FALSE(co_await waiting.join());
  // With the only waiting receive abandoned, 5 must land in the buffer; handing it to the dead
  // waiter would lose it.
  EXPECT_TRUE(co_await tx.send(5));
  EXPECT_EQ(rx.try_receive(), 5);
  // The only sender belongs to this coroutine, so nothing can arrive in that millisecond and the
  // timeout is certain to win.
  auto timed = co_await with_timeout(rx.receive(), 1ms);
  EXPECT_FALSE(timed);
  EXPECT_TRUE(co_await tx.send(6));
  EXPECT_EQ(co_await rx.receive(), 6);
}

TEST(ChannelTest, CancelledSendPutsNothing) { block_on(abandoned_send_scenario()); }
TEST(ChannelTest, CancelledReceiveTakesNothing) { block_on(abandoned_channel_receive()); }

// --- contention -----------------------------------------------------------------

Task<void> produce(Sender<int> tx, int base, int n) {
  // Sends base to base + n - 1 in rising order, each only after the one before it was accepted;
  // the per-sender order check depends on that.
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) {
      // Abandoned sends against a full channel: must not deliver half a value.
      std::optional<std::expected<void, SendError<int>>> r;
      // The outer optional is empty on a timeout, and the loop then sends the same value again.
      // That is right only if a timed-out send put nothing in; otherwise the value would arrive
      // twice.
      while (!(r = co_await with_timeout(tx.send(base + i), 20us))) {
      }
      EXPECT_TRUE(*r);
    } else {
      EXPECT_TRUE(co_await tx.send(base + i));
    }
  }
}

// Owns the receiver and runs until receive() yields nullopt, so it ends only when every sender is
// gone and the buffer is empty.
Task<std::vector<int>> consume(Receiver<int> rx) {
  std::vector<int> got;
  for (;;) {
    auto r = co_await with_timeout(rx.receive(), 30us);
    if (!r) continue;  // abandoned receive; the value stays for the next one
    if (!*r) co_return got;
    got.push_back(**r);
  }
}

TEST(ChannelTest, CapacityOneUnderContentionDeliversEachValueOnceInSenderOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 150;
  auto [tx, rx] = channel<int>(1);
  auto consumer = spawn(consume(std::move(rx)));
  std::vector<JoinHandle<void>> senders;
  // Sender s covers s * 150 to s * 150 + 149, so v / 150 names the sender: 310 comes from sender
  // 2. Each task holds a copy of tx; the original must be dropped too, or the consumer would never
  // see the end.
  for (int s = 0; s < kSenders; ++s) senders.push_back(spawn(produce(tx, s * kPerSender, kPerSender)));
  { Sender<int> gone = std::move(tx); }
  for (auto& s : senders) ASSERT_TRUE(block_on(s.join()));
  auto got = block_on(consumer.join());
  ASSERT_TRUE(got);
  // Starts at -1 so that sender 0's first value, 0, passes the strict comparison. A repeated value
  // fails it as well as one out of order.
  std::vector<int> last(kSenders, -1);
  for (int v : *got) {
    EXPECT_LT(last[v / kPerSender], v);
    last[v / kPerSender] = v;
  }
  std::vector<int> sorted = *got;
  std::sort(sorted.begin(), sorted.end());
  // Checked first, so the loop below stays in bounds. 600 sorted values with sorted[i] == i leave
  // no room for a gap or a duplicate.
  ASSERT_EQ(sorted.size(), static_cast<std::size_t>(kSenders * kPerSender));
  for (int i = 0; i < kSenders * kPerSender; ++i) ASSERT_EQ(sorted[i], i);
}

// Instantiating the channel with unique_ptr is half the test: a copy on the paths used here would
// not compile. The try_ calls need no coroutine.
TEST(ChannelTest, MoveOnlyValues) {
  auto [tx, rx] = channel<std::unique_ptr<int>>(2);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(4)));
  auto r = rx.try_receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(**r, 4);
}

}  // namespace
}  // namespace runtime
