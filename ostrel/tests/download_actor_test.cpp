// The download actor on a real database file, driven through the database object's commands. The
// engine's ostrel_control is replaced on the writer by a scripted one, so each test chooses how
// every iteration ends; the retry delay goes through a recording timer, the stream through an HTTP
// client whose response never ends. The upload actor runs a pass that ends at once without telling
// the download actor, so every CompletedUpload that reaches ostrel_control is one a test sent.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/state.hpp"
#include "ostrel/log.hpp"
#include "runtime/time.hpp"
#include "scripted_sync.hpp"
#include "sync/coordinator.hpp"
#include "sync/upload_actor.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/database_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;

using testing::ControlAnswer;
using testing::ControlCall;
using testing::RecordingTimer;
using testing::ScriptedConnector;
using testing::ScriptedControl;
using testing::ScriptedHttp;

constexpr auto kDownloadRetryDelay = 5s;

constexpr const char* kEstablish = R"([{"EstablishSyncStream":{"request":{}}}])";
constexpr const char* kClose = R"([{"CloseSyncStream":{"hide_disconnect":false}}])";
constexpr const char* kCloseHidden = R"([{"CloseSyncStream":{"hide_disconnect":true}}])";
// What the engine answers a token_expires_in line of 0.
constexpr const char* kExpired =
    R"([{"FetchCredentials":{"did_expire":true}},{"CloseSyncStream":{"hide_disconnect":false}}])";

std::optional<std::string> connected_until_stopped(const std::string& op, int) {
  if (op == "start") return kEstablish;
  return op == "stop" ? kClose : "[]";
}

class DownloadActorTest : public test_support::EngineFileTest {
 protected:
  // What ostrel_control answers to the n-th "start" (from 1), and to the other operations.
  using Answer = std::function<std::optional<std::string>(const std::string& op, int start_number)>;

  void open(Answer answer) {
    auto pool = open_connection_pool(path());
    ASSERT_TRUE(pool) << pool.error().display();
    database_.emplace(
        new_sync_database(SyncEnvironment(http_, *pool, timer_), schema_from_json(test_support::kOrdersSchema)));
    ASSERT_TRUE(runtime::block_on(ensure_initialized(*database_)));
    control_.answer = [this, answer = std::move(answer)](sqlite3*, const ControlCall& call) {
      if (call.start_number > 0) {
        std::lock_guard guard(lock_);
        sleeps_at_start_.push_back(timer_->sleeps.load());
      }
      return ControlAnswer{answer(call.op, call.start_number)};
    };
    {
      ConnectionLease writer = runtime::block_on(lease_connection(database_->state()->environment.pool, true));
      control_.install(writer.connection());
    }
    runtime::Receiver<DownloadMessage> download = database_->coordinator()->install_download_actor();
    runtime::Receiver<UploadMessage> upload = database_->coordinator()->install_upload_actor();
    UploadPass quiet = [](UploadPassParts parts, std::shared_ptr<DatabaseState>) -> runtime::Task<UploadPassParts> {
      co_return parts;
    };
    handles_ =
        spawn_sync_actors(SyncActors{download_actor(database_->state(), std::move(download)),
                                     upload_actor_with_pass(database_->state(), std::move(upload), std::move(quiet))});
  }
  void TearDown() override {
    database_.reset();
    if (handles_.download.valid() && !handles_.download.is_finished()) ended(handles_.download);
    EngineFileTest::TearDown();
  }

  int starts() { return static_cast<int>(control_.count("start")); }
  std::vector<std::string> ops() { return control_.ops(); }
  // Waits until the engine has heard of `n` established streams in all.
  bool connected(std::size_t n) {
    return test_support::eventually([&] { return control_.count("connection") == n; });
  }
  std::vector<int> sleeps_at_start() {
    std::lock_guard guard(lock_);
    return sleeps_at_start_;
  }

  SyncOptions options(std::shared_ptr<BackendConnector> connector) {
    return SyncOptions(kDownloadRetryDelay, std::move(connector), true);
  }

  static bool ended(runtime::JoinHandle<void>& handle) {
    runtime::Task<runtime::JoinResult<void>> join = handle.join();
    return runtime::block_on(runtime::with_timeout(std::move(join), 5s)).has_value();
  }

  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>(kDownloadRetryDelay);
  // Declared before the database, so that it outlives the connections that call it.
  ScriptedControl control_;
  std::mutex lock_;
  std::vector<int> sleeps_at_start_;
  std::optional<SyncDatabase> database_;
  SyncActorHandles handles_;
};

TEST_F(DownloadActorTest, EachEndIsFollowedByTheNextIterationAsItAsks) {
  std::mutex log_lock;
  std::vector<std::string> warnings;
  set_log_sink([&](const LogRecord& r) {
    std::lock_guard guard(log_lock);
    if (r.level == LogLevel::kWarning) warnings.push_back(std::string(r.target) + " " + std::string(r.text));
  });
  open([](const std::string& op, int start) -> std::optional<std::string> {
    if (op != "start") return op == "stop" ? kClose : "[]";
    switch (start) {
      case 1: return kCloseHidden;  // reconnect at once
      case 2: return kClose;        // after the retry delay
      case 3: return std::nullopt;  // a failure, retried after the delay
      default: return kEstablish;   // stays connected
    }
  });
  auto connector = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(connector)));
  ASSERT_TRUE(connected(1));

  EXPECT_EQ(starts(), 4);
  EXPECT_EQ(connector->calls.load(), 1);
  EXPECT_EQ(ops()[0], "start");
  EXPECT_EQ(sleeps_at_start(), (std::vector<int>{0, 0, 1, 2}));
  // The snapshot is held while its error is read: the store may replace it (and drop the last other
  // reference to it) at any moment.
  const auto status = current_sync_status(*database_);
  const auto& error = status->download_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "invalid argument: Could not read ostrel_control instructions");
  {
    std::lock_guard guard(log_lock);
    EXPECT_EQ(warnings, std::vector<std::string>{"ostrel::sync::download::actor Sync iteration failed, invalid "
                                                 "argument: Could not read ostrel_control instructions"});
  }
  set_log_sink({});

  // Passed on to the running iteration, in order.
  runtime::block_on(update_subscriptions(*database_, {make_stream_key("orders", std::nullopt)}));
  runtime::block_on(completed_upload(database_->state()));
  ASSERT_TRUE(test_support::eventually([&] { return ops().size() == 7; }));
  std::lock_guard guard(control_.lock);
  EXPECT_EQ(control_.calls[5].op, "update_subscriptions");
  EXPECT_EQ(control_.calls[5].payload, R"([{"name":"orders","params":null}])");
  EXPECT_EQ(control_.calls[6].op, "completed_upload");
}

// A token that has expired ends its stream, and the next stream, with credentials of its own, follows
// at once; but only once, or a service that finds every token expired is asked for tokens and streams
// in a tight loop. Later expiries wait for the retry delay, until an iteration has lasted that long.
TEST_F(DownloadActorTest, OnlyOneExpiryIsFollowedAtOnceUntilAnIterationHasLastedTheRetryDelay) {
  constexpr auto kDelay = 300ms;
  timer_ = std::make_shared<RecordingTimer>(kDelay);
  open([](const std::string& op, int start) -> std::optional<std::string> {
    // The fourth and the sixth iteration stay connected; every other one ends with the expiry.
    if (op == "start") return start == 4 || start >= 6 ? kEstablish : kExpired;
    if (op == "completed_upload") return kExpired;  // the test's way to end the fourth
    return op == "stop" ? kClose : "[]";
  });
  auto connector = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, SyncOptions(kDelay, connector, true)));
  ASSERT_TRUE(connected(1));
  EXPECT_EQ(sleeps_at_start(), (std::vector<int>{0, 0, 1, 2}));

  std::this_thread::sleep_for(kDelay + 100ms);
  runtime::block_on(completed_upload(database_->state()));
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(sleeps_at_start(), (std::vector<int>{0, 0, 1, 2, 2, 3}));
}

TEST_F(DownloadActorTest, StopDuringTheDelayMakesTheActorIdleAndAStartCutsTheDelayShort) {
  timer_->gated = true;
  open([](const std::string& op, int start) -> std::optional<std::string> {
    if (op == "start" && start == 3) return kEstablish;
    return op == "connection" ? "[]" : kClose;
  });
  auto first = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(first)));
  ASSERT_TRUE(test_support::eventually([&] { return timer_->sleeps.load() == 1; }));

  runtime::block_on(disconnect(*database_));
  // The delay is dropped, which cancels its sleep (an abort that completes on the timer's own strand).
  EXPECT_TRUE(test_support::eventually([&] { return timer_->cancelled.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(starts(), 1);  // idle: no iteration follows

  // Idle → the new start at once; then, waiting once more, another start does not wait the delay.
  auto second = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(second)));
  ASSERT_TRUE(test_support::eventually([&] { return timer_->sleeps.load() == 2; }));
  EXPECT_EQ(starts(), 2);
  auto third = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(third)));
  ASSERT_TRUE(test_support::eventually([&] { return third->calls.load() == 1; }));
  EXPECT_EQ(starts(), 3);
  EXPECT_TRUE(test_support::eventually([&] { return timer_->cancelled.load() == 2; }));
  EXPECT_EQ(first->calls.load() + second->calls.load(), 0);
}

TEST_F(DownloadActorTest, StartWhileRunningStopsTheIterationAndTheNewOptionsAreUsedNext) {
  open(connected_until_stopped);
  auto first = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(first)));
  ASSERT_TRUE(connected(1));

  auto second = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(second)));
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(second->calls.load(), 1);
  EXPECT_EQ(ops(), (std::vector<std::string>{"start", "connection", "stop", "start", "connection"}));
  EXPECT_EQ(first->calls.load(), 1);
  EXPECT_EQ(timer_->sleeps.load(), 0);
  EXPECT_EQ(http_->probe().bodies_closed.load(), 1);
}

TEST_F(DownloadActorTest, StopWhileRunningReturnsOnceTheIterationHasEndedAndNothingFollows) {
  std::atomic<bool> stop_answered{false};
  open([&](const std::string& op, int) -> std::optional<std::string> {
    if (op != "stop") return connected_until_stopped(op, 0);
    std::this_thread::sleep_for(50ms);  // a slow "stop"
    stop_answered = true;
    return kClose;
  });
  auto connector = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(connector)));
  ASSERT_TRUE(connected(1));

  runtime::block_on(disconnect(*database_));
  EXPECT_TRUE(stop_answered.load());
  EXPECT_EQ(http_->probe().bodies_closed.load(), 1);  // the stream is closed by then
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ops(), (std::vector<std::string>{"start", "connection", "stop"}));
  EXPECT_EQ(timer_->sleeps.load(), 0);
}

TEST_F(DownloadActorTest, ClosingTheChannelWhileRunningEndsTheTaskAfterTheIteration) {
  open(connected_until_stopped);
  auto connector = std::make_shared<ScriptedConnector>();
  runtime::block_on(connect(*database_, options(connector)));
  ASSERT_TRUE(connected(1));

  std::shared_ptr<DatabaseState> kept = database_->state();
  database_.reset();  // the coordinator goes, and with it the command channel
  EXPECT_TRUE(ended(handles_.download));
  EXPECT_EQ(ops(), (std::vector<std::string>{"start", "connection", "stop"}));
  EXPECT_EQ(http_->probe().bodies_closed.load(), 1);
}

}  // namespace
}  // namespace ostrel::client
