// The database object across tasks and threads: many first callers of the initialisation, and
// commands of concurrent senders, cancelled senders and the one-message channels.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "ostrel/database.hpp"
#include "runtime/task.hpp"
#include "sync/coordinator.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/database_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::DatabaseTest;
using test_support::eventually;
using test_support::StatementTrace;

// Acquires a lease and gives it back at once, so that callers finishing in any order never hold
// a connection another caller waits for.
runtime::Task<Status> lease_and_release(SyncDatabase database, bool write) {
  Result<ConnectionLease> lease = co_await acquire_connection(std::move(database), write);
  if (!lease) co_return std::unexpected(lease.error());
  co_return Status();
}

TEST_F(DatabaseTest, SixteenFirstCallersShareOneInitialisation) {
  open();
  StatementTrace trace;
  trace.install(raw_writer().connection());

  std::vector<runtime::JoinHandle<Status>> callers;
  for (int i = 0; i < 16; ++i) callers.push_back(runtime::spawn(lease_and_release(database(), i % 2 == 0)));
  for (auto& caller : callers) {
    runtime::JoinResult<Status> leased = runtime::block_on(caller.join());
    ASSERT_TRUE(leased.has_value());
    ASSERT_TRUE(*leased) << leased->error().display();
  }
  EXPECT_EQ(trace.count("SELECT ostrel_init()"), 1u);
  EXPECT_EQ(trace.count("SELECT ostrel_replace_schema(?)"), 1u);
}

// A coordinator whose download channel the test reads itself, standing in for the actor.
struct BareCoordinator {
  std::shared_ptr<SyncCoordinator> coordinator = std::make_shared<SyncCoordinator>();
  runtime::Receiver<DownloadMessage> actor = coordinator->install_download_actor();

  runtime::JoinHandle<void> send(DownloadActorCommand command) {
    return runtime::spawn(send_to_download_actor(coordinator, std::move(command)));
  }
  DownloadMessage take() {
    std::optional<DownloadMessage> message = runtime::block_on(actor.receive());
    EXPECT_TRUE(message.has_value());
    return std::move(*message);
  }
};

TEST(CommandChannelTest, ConcurrentSendersAreHandledOneAfterTheOther) {
  BareCoordinator bare;
  runtime::JoinHandle<void> first = bare.send(StopDownload{});
  DownloadMessage taken = bare.take();
  runtime::JoinHandle<void> second = bare.send(CompletedUpload{});
  // The second message waits in the channel; neither sender is done before its acknowledgement.
  ASSERT_TRUE(eventually([&] { return bare.actor.buffered() == 1; }));
  EXPECT_FALSE(first.is_finished());
  EXPECT_FALSE(second.is_finished());
  EXPECT_TRUE(std::holds_alternative<StopDownload>(taken.command));

  taken.ack.complete();
  EXPECT_TRUE(runtime::block_on(first.join()).has_value());
  EXPECT_FALSE(second.is_finished());
  DownloadMessage next = bare.take();
  EXPECT_TRUE(std::holds_alternative<CompletedUpload>(next.command));
  next.ack = runtime::Ack();  // dropped unhandled: counts as acknowledged
  EXPECT_TRUE(runtime::block_on(second.join()).has_value());
}

TEST(CommandChannelTest, ACancelledSendDropsItsMessageUnlessItWasAlreadySent) {
  BareCoordinator bare;
  // The first message fills the one slot, so the second sender waits for room.
  runtime::JoinHandle<void> queued = bare.send(StopDownload{});
  ASSERT_TRUE(eventually([&] { return bare.actor.buffered() == 1; }));
  runtime::JoinHandle<void> waiting = bare.send(CompletedUpload{});
  std::this_thread::sleep_for(10ms);  // most often it is waiting for room by now; either way it never sent
  waiting.abort();
  EXPECT_FALSE(runtime::block_on(waiting.join()).has_value());

  DownloadMessage first = bare.take();
  EXPECT_TRUE(std::holds_alternative<StopDownload>(first.command));
  EXPECT_FALSE(bare.actor.try_receive().has_value());  // the cancelled send's message is gone

  // A sender cancelled while it awaits the acknowledgement leaves its command to the actor.
  queued.abort();
  EXPECT_FALSE(runtime::block_on(queued.join()).has_value());
  first.ack.complete();

  runtime::JoinHandle<void> third = bare.send(ResolveOfflineState{});
  DownloadMessage handled = bare.take();
  EXPECT_TRUE(std::holds_alternative<ResolveOfflineState>(handled.command));
  handled.ack.complete();
  EXPECT_TRUE(runtime::block_on(third.join()).has_value());
}

}  // namespace
}  // namespace ostrel::client
