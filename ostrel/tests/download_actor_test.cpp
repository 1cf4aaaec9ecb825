// The download actor on a real database file, driven through the database object's commands. The
// engine's ostrel_control is replaced on the writer by a scripted one, so each test chooses how
// every iteration ends; the retry delay goes through a recording timer, the stream through an HTTP
// client whose response never ends.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database_fixture.hpp"
#include "ostrel/log.hpp"
#include "runtime/time.hpp"
#include "sync/coordinator.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;

class OpenBody final : public HttpBodyStream {
 public:
  explicit OpenBody(std::shared_ptr<std::atomic<int>> closed) : closed_(std::move(closed)) {}
  ~OpenBody() override { ++*closed_; }
  runtime::Task<std::optional<Result<http::Bytes>>> next() override {
    co_await runtime::sleep(24h);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<std::atomic<int>> closed_;
};

// Every request is answered 200 with a body that stays open.
class OpenStreamHttp final : public HttpClient {
 public:
  runtime::Task<Result<HttpResponse>> send_request(HttpRequest) const override {
    HttpResponse response;
    response.status = 200;
    response.content_type = "application/x-ndjson";
    response.body = std::make_unique<OpenBody>(bodies_closed);
    co_return response;
  }
  std::shared_ptr<std::atomic<int>> bodies_closed = std::make_shared<std::atomic<int>>(0);
};

class CountingConnector final : public BackendConnector {
 public:
  runtime::Task<Result<SyncCredentials>> fetch_sync_credentials() override {
    ++calls;
    co_return SyncCredentials("https://sync.example.test/", "token");
  }
  runtime::Task<Status> upload_data() override { co_return Status(); }
  std::atomic<int> calls{0};
};

// Records every sleep; with `gated` a sleep lasts until it is cancelled.
class RecordingTimer final : public Timer {
 public:
  runtime::Task<void> sleep(std::chrono::nanoseconds duration) const override {
    ++sleeps;
    EXPECT_EQ(duration, std::chrono::nanoseconds(5s));
    if (!gated) co_return;
    struct Watch {
      std::atomic<int>* cancelled;
      bool done = false;
      ~Watch() {
        if (!done) ++*cancelled;
      }
    } watch{&cancelled};
    co_await runtime::sleep(24h);
    watch.done = true;
  }
  mutable std::atomic<int> sleeps{0};
  mutable std::atomic<int> cancelled{0};
  std::atomic<bool> gated{false};
};

constexpr const char* kEstablish = R"([{"EstablishSyncStream":{"request":{}}}])";
constexpr const char* kClose = R"([{"CloseSyncStream":{"hide_disconnect":false}}])";
constexpr const char* kCloseHidden = R"([{"CloseSyncStream":{"hide_disconnect":true}}])";

std::optional<std::string> connected_until_stopped(const std::string& op, int) {
  if (op == "start") return kEstablish;
  return op == "stop" ? kClose : "[]";
}

class DownloadActorTest : public testing::EngineFileTest {
 protected:
  // What ostrel_control answers to the n-th "start" (from 1), and to the other operations.
  using Answer = std::function<std::optional<std::string>(const std::string& op, int start_number)>;

  void open(Answer answer) {
    answer_ = std::move(answer);
    auto pool = open_connection_pool(path());
    ASSERT_TRUE(pool) << pool.error().display();
    database_.emplace(new_sync_database(SyncEnvironment(http_, *pool, timer_), schema_from_json(testing::kOrdersSchema)));
    ASSERT_TRUE(runtime::block_on(ensure_initialized(*database_)));
    {
      ConnectionLease writer = runtime::block_on(lease_connection(database_->state()->environment.pool, true));
      ASSERT_EQ(sqlite3_create_function(writer.connection(), "ostrel_control", 2, SQLITE_UTF8, this, &control,
                                        nullptr, nullptr),
                SQLITE_OK);
    }
    handles_ = spawn_sync_actors(create_sync_actors(*database_));
  }
  void TearDown() override {
    database_.reset();
    if (handles_.download.valid() && !handles_.download.is_finished()) ended(handles_.download);
    EngineFileTest::TearDown();
  }

  static void control(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto* self = static_cast<DownloadActorTest*>(sqlite3_user_data(ctx));
    std::string op = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    int start_number = 0;
    {
      std::lock_guard guard(self->lock_);
      self->ops_.push_back(op);
      if (sqlite3_value_type(argv[1]) == SQLITE_TEXT) {
        self->payloads_.emplace_back(reinterpret_cast<const char*>(sqlite3_value_text(argv[1])));
      } else {
        self->payloads_.emplace_back("NULL");
      }
      if (op == "start") {
        start_number = ++self->starts_;
        self->sleeps_at_start_.push_back(self->timer_->sleeps.load());
      }
    }
    std::optional<std::string> text = self->answer_(op, start_number);
    if (text) {
      sqlite3_result_text(ctx, text->data(), static_cast<int>(text->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_result_null(ctx);
    }
  }

  int starts() {
    std::lock_guard guard(lock_);
    return starts_;
  }
  std::vector<std::string> ops() {
    std::lock_guard guard(lock_);
    return ops_;
  }
  // Waits until the engine has heard of `n` established streams in all.
  bool connected(std::size_t n) {
    return testing::eventually([&] {
      std::vector<std::string> seen = ops();
      return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), "connection")) == n;
    });
  }
  std::vector<int> sleeps_at_start() {
    std::lock_guard guard(lock_);
    return sleeps_at_start_;
  }

  SyncOptions options(std::shared_ptr<BackendConnector> connector) { return SyncOptions(5s, std::move(connector), true); }

  static bool ended(runtime::JoinHandle<void>& handle) {
    runtime::Task<runtime::JoinResult<void>> join = handle.join();
    return runtime::block_on(runtime::with_timeout(std::move(join), 5s)).has_value();
  }

  std::shared_ptr<OpenStreamHttp> http_ = std::make_shared<OpenStreamHttp>();
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>();
  std::optional<SyncDatabase> database_;
  SyncActorHandles handles_;
  Answer answer_;
  std::mutex lock_;
  std::vector<std::string> ops_;
  std::vector<std::string> payloads_;
  int starts_ = 0;
  std::vector<int> sleeps_at_start_;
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
      case 1: return kCloseHidden;   // reconnect at once
      case 2: return kClose;         // after the retry delay
      case 3: return std::nullopt;   // a failure, retried after the delay
      default: return kEstablish;    // stays connected
    }
  });
  auto connector = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(connector)));
  ASSERT_TRUE(connected(1));

  EXPECT_EQ(starts(), 4);
  EXPECT_EQ(connector->calls.load(), 1);
  EXPECT_EQ(ops()[0], "start");
  EXPECT_EQ(sleeps_at_start(), (std::vector<int>{0, 0, 1, 2}));
  const auto& error = current_sync_status(*database_)->download_error();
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
  ASSERT_TRUE(testing::eventually([&] { return ops().size() == 7; }));
  std::lock_guard guard(lock_);
  EXPECT_EQ(ops_[5], "update_subscriptions");
  EXPECT_EQ(payloads_[5], R"([{"name":"orders","params":null}])");
  EXPECT_EQ(ops_[6], "completed_upload");
}

TEST_F(DownloadActorTest, StopDuringTheDelayMakesTheActorIdleAndAStartCutsTheDelayShort) {
  timer_->gated = true;
  open([](const std::string& op, int start) -> std::optional<std::string> {
    if (op == "start" && start == 3) return kEstablish;
    return op == "connection" ? "[]" : kClose;
  });
  auto first = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(first)));
  ASSERT_TRUE(testing::eventually([&] { return timer_->sleeps.load() == 1; }));

  runtime::block_on(disconnect(*database_));
  // The delay is dropped, which cancels its sleep (an abort that completes on the timer's own strand).
  EXPECT_TRUE(testing::eventually([&] { return timer_->cancelled.load() == 1; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(starts(), 1);  // idle: no iteration follows

  // Idle → the new start at once; then, waiting once more, another start does not wait the delay.
  auto second = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(second)));
  ASSERT_TRUE(testing::eventually([&] { return timer_->sleeps.load() == 2; }));
  EXPECT_EQ(starts(), 2);
  auto third = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(third)));
  ASSERT_TRUE(testing::eventually([&] { return third->calls.load() == 1; }));
  EXPECT_EQ(starts(), 3);
  EXPECT_TRUE(testing::eventually([&] { return timer_->cancelled.load() == 2; }));
  EXPECT_EQ(first->calls.load() + second->calls.load(), 0);
}

TEST_F(DownloadActorTest, StartWhileRunningStopsTheIterationAndTheNewOptionsAreUsedNext) {
  open(connected_until_stopped);
  auto first = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(first)));
  ASSERT_TRUE(connected(1));

  auto second = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(second)));
  ASSERT_TRUE(connected(2));
  EXPECT_EQ(second->calls.load(), 1);
  EXPECT_EQ(ops(), (std::vector<std::string>{"start", "connection", "stop", "start", "connection"}));
  EXPECT_EQ(first->calls.load(), 1);
  EXPECT_EQ(timer_->sleeps.load(), 0);
  EXPECT_EQ(http_->bodies_closed->load(), 1);
}

TEST_F(DownloadActorTest, StopWhileRunningReturnsOnceTheIterationHasEndedAndNothingFollows) {
  std::atomic<bool> stop_answered{false};
  open([&](const std::string& op, int) -> std::optional<std::string> {
    if (op != "stop") return connected_until_stopped(op, 0);
    std::this_thread::sleep_for(50ms);  // a slow "stop"
    stop_answered = true;
    return kClose;
  });
  auto connector = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(connector)));
  ASSERT_TRUE(connected(1));

  runtime::block_on(disconnect(*database_));
  EXPECT_TRUE(stop_answered.load());
  EXPECT_EQ(http_->bodies_closed->load(), 1);  // the stream is closed by then
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ops(), (std::vector<std::string>{"start", "connection", "stop"}));
  EXPECT_EQ(timer_->sleeps.load(), 0);
}

TEST_F(DownloadActorTest, ClosingTheChannelWhileRunningEndsTheTaskAfterTheIteration) {
  open(connected_until_stopped);
  auto connector = std::make_shared<CountingConnector>();
  runtime::block_on(connect(*database_, options(connector)));
  ASSERT_TRUE(connected(1));

  std::shared_ptr<DatabaseState> kept = database_->state();
  database_.reset();  // the coordinator goes, and with it the command channel
  EXPECT_TRUE(ended(handles_.download));
  EXPECT_EQ(ops(), (std::vector<std::string>{"start", "connection", "stop"}));
  EXPECT_EQ(http_->bodies_closed->load(), 1);
}

}  // namespace
}  // namespace ostrel::client
