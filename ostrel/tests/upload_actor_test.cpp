// The upload actor on a real database file, driven through its command channel. Most cases run it
// with a scripted pass that records what it was given and waits where the test says; the last runs
// the real pass. Local writes go through the schema's view on a writer lease, as the page makes
// them, so the queue's watcher hears of them as it would in the program.
#include "sync/upload_actor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/try.hpp"
#include "ostrel/crud.hpp"
#include "runtime/event.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "scripted_sync.hpp"
#include "sync/coordinator.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/database_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::complete_first;
using testing::RecordingTimer;
using testing::ScriptedConnector;
using testing::ScriptedHttp;
using testing::ScriptedResponse;

// Long enough for an actor that would start a pass to have started it.
constexpr auto kSettle = 50ms;
constexpr auto kActorRetryDelay = 3s;

// What the scripted passes were given and how far they got. Pass n (from 1) completes once
// `released` reaches n; with `call_connector` it first calls the connector's upload_data once.
struct PassScript {
  std::atomic<int> started{0};
  std::atomic<int> completed{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> released{INT_MAX};
  std::atomic<bool> call_connector{false};
  runtime::Event release_event;
  std::mutex lock;
  std::vector<const BackendConnector*> connectors;  // one per pass started, in order

  void hold() { released = 0; }
  void release_all() {
    released = INT_MAX;
    release_event.notify_all();
  }
  std::vector<const BackendConnector*> given() {
    std::lock_guard guard(lock);
    return connectors;
  }
};

runtime::Task<UploadPassParts> scripted_pass(std::shared_ptr<PassScript> script, UploadPassParts parts,
                                             std::shared_ptr<DatabaseState> state) {
  const int number = ++script->started;
  {
    std::lock_guard guard(script->lock);
    script->connectors.push_back(parts.connector.get());
  }
  state->status.upload_started();
  struct Unwound {
    PassScript& script;
    bool done = false;
    ~Unwound() {
      if (!done) ++script.cancelled;
    }
  } unwound{*script};
  if (script->call_connector) {
    runtime::Task<Status> uploading = parts.connector->upload_data();
    Status uploaded = co_await std::move(uploading);
    (void)uploaded;
  }
  for (;;) {
    runtime::EventListener listener = script->release_event.listen();
    if (script->released.load() >= number) break;
    co_await listener.wait();
  }
  unwound.done = true;
  ++script->completed;
  co_return std::move(parts);
}

UploadPass scripted(std::shared_ptr<PassScript> script) {
  return [script](UploadPassParts parts, std::shared_ptr<DatabaseState> state) {
    return scripted_pass(script, std::move(parts), std::move(state));
  };
}

runtime::Task<Status> hang_until_cancelled(std::shared_ptr<std::atomic<int>> cancelled) {
  co_await testing::wait_until_cancelled(*cancelled);
  co_return Status();
}

// A connector whose upload_data waits until it is cancelled; `cancelled` counts the calls that were.
struct HangingConnector {
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
  std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);
  HangingConnector() {
    connector->upload = [cancelled = cancelled] { return hang_until_cancelled(cancelled); };
  }
};

bool is_uploading(const SyncDatabase& database) {
  return std::holds_alternative<Uploading>(current_sync_status(database)->upload_state());
}

class UploadActorTest : public test_support::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    auto pool = open_connection_pool(path());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    database_.emplace(
        new_sync_database(SyncEnvironment(http_, *pool, timer_), schema_from_json(test_support::kOrdersSchema)));
    Status initialised = runtime::block_on(ensure_initialized(database()));
    ASSERT_TRUE(initialised) << initialised.error().display();
    state().set_retry_delay(kActorRetryDelay);
    registered_before_ = watchers();
  }
  void TearDown() override {
    database_.reset();
    if (actor_.valid()) {
      EXPECT_TRUE(actor_ended()) << "the actor outlived its channel";
    }
    DatabaseTest::TearDown();
  }

  void spawn_actor(UploadPass pass) {
    runtime::Receiver<UploadMessage> commands = database().coordinator()->install_upload_actor();
    actor_ = runtime::spawn(upload_actor_with_pass(database().state(), std::move(commands), std::move(pass)));
  }

  void send(UploadActorCommand command) {
    runtime::block_on(send_to_upload_actor(database().coordinator(), std::move(command)));
  }
  void start(std::shared_ptr<BackendConnector> connector) { send(StartUpload{std::move(connector)}); }
  void trigger() { runtime::block_on(trigger_upload(database().state())); }
  void stop() { send(StopUpload{}); }

  // One local write, or `count` of them in one lease (which its release reports once).
  void write(int count = 1) {
    Result<ConnectionLease> writer = runtime::block_on(acquire_connection(database(), /*write=*/true));
    ASSERT_TRUE(writer) << writer.error().display();
    for (int i = 0; i < count; ++i) {
      const std::string sql = "INSERT INTO orders(id, total) VALUES ('o" + std::to_string(++orders_) + "', 1)";
      Status written = run_sql(writer->connection(), sql);
      ASSERT_TRUE(written) << written.error().display();
    }
  }

  // The watchers the test's actor has registered.
  std::ptrdiff_t registered() { return static_cast<std::ptrdiff_t>(watchers()) - registered_before_; }

  bool actor_ended() {
    runtime::Task<runtime::JoinResult<void>> join = actor_.join();
    return runtime::block_on(runtime::with_timeout(std::move(join), 5s)).has_value();
  }

  std::size_t watchers() {
    TableWatcherRegistry& registry = *pool_->watchers();
    std::lock_guard guard(registry.mutex);
    return registry.watchers.size();
  }

  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>(kActorRetryDelay);
  std::shared_ptr<PassScript> script_ = std::make_shared<PassScript>();
  runtime::JoinHandle<void> actor_;
  std::ptrdiff_t registered_before_ = 0;
  int orders_ = 0;
};

// ---- When passes start ------------------------------------------------------------------------

enum class ActorStep {
  kStart,      // StartUpload with the case's connector
  kWrite,      // one local write
  kWriteMany,  // five local writes in one lease
  kWriteFive,  // five local writes, each its own lease
  kTrigger,
  kStop,
  kAwaitPass,  // until a pass has started and not completed
  kAwaitDone,  // until a pass has completed, none runs and the actor has taken the end
  kRelease,    // every held pass completes
};

struct PassCase {
  const char* name;
  bool hold;  // passes wait for kRelease
  std::vector<ActorStep> steps;
  int passes;
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class UploadActorPassesTest : public UploadActorTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(UploadActorPassesTest, StartsPassesAsItsCommandsAndTheQueueAsk) {
  const PassCase& c = GetParam();
  if (c.hold) script_->hold();
  spawn_actor(scripted(script_));
  auto connector = std::make_shared<ScriptedConnector>();
  for (ActorStep step : c.steps) {
    switch (step) {
      case ActorStep::kStart: start(connector); break;
      case ActorStep::kWrite: write(); break;
      case ActorStep::kWriteMany: write(5); break;
      case ActorStep::kWriteFive:
        for (int i = 0; i < 5; ++i) write();
        break;
      case ActorStep::kTrigger: trigger(); break;
      case ActorStep::kStop: stop(); break;
      case ActorStep::kAwaitPass:
        ASSERT_TRUE(test_support::eventually([&] { return script_->started.load() > script_->completed.load(); }));
        break;
      case ActorStep::kAwaitDone:
        ASSERT_TRUE(test_support::eventually([&] {
          const int completed = script_->completed.load();
          return completed > 0 && script_->started.load() == completed && !is_uploading(database());
        }));
        break;
      case ActorStep::kRelease: script_->release_all(); break;
    }
  }
  EXPECT_TRUE(test_support::eventually([&] { return script_->completed.load() >= c.passes; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(script_->started.load(), c.passes);
  EXPECT_EQ(script_->completed.load(), c.passes);
  EXPECT_EQ(script_->cancelled.load(), 0);
  EXPECT_EQ(script_->given(), std::vector<const BackendConnector*>(c.passes, connector.get()));
  // A completed pass leaves the upload idle (the scripted one marks it started).
  EXPECT_FALSE(is_uploading(database()));
}

const PassCase kPassCases[] = {
    {"StartAloneStartsNoPass", false, {ActorStep::kStart}, 0},
    {"AWriteAfterStartStartsOnePass", false, {ActorStep::kStart, ActorStep::kWrite}, 1},
    {"WritesBeforeStartAreNotSeen", false, {ActorStep::kWrite, ActorStep::kStart}, 0},
    {"WritesInOneLeaseStartOnePass", false, {ActorStep::kStart, ActorStep::kWriteMany}, 1},
    // The actor is busy with the first pass while the writes come: they make one more.
    {"ManyWritesDuringAPassAreFollowedByOneMore",
     true,
     {ActorStep::kStart, ActorStep::kTrigger, ActorStep::kAwaitPass, ActorStep::kWriteFive, ActorStep::kRelease},
     2},
    {"TriggerWhileIdleDoesNothing", false, {ActorStep::kTrigger, ActorStep::kStart}, 0},
    {"TriggerWhileConnectedStartsAPass", false, {ActorStep::kStart, ActorStep::kTrigger}, 1},
    {"TriggerWhileUploadingStartsNoSecondPass",
     true,
     {ActorStep::kStart, ActorStep::kTrigger, ActorStep::kAwaitPass, ActorStep::kTrigger, ActorStep::kTrigger,
      ActorStep::kRelease},
     1},
    {"StopMakesTheActorIdle", false, {ActorStep::kStart, ActorStep::kStop, ActorStep::kWrite, ActorStep::kTrigger}, 0},
    {"StopAfterAPassMakesTheActorIdle",
     false,
     {ActorStep::kStart, ActorStep::kWrite, ActorStep::kAwaitDone, ActorStep::kStop, ActorStep::kWrite},
     1},
};

INSTANTIATE_TEST_SUITE_P(Cases, UploadActorPassesTest, ::testing::ValuesIn(kPassCases),
                         [](const ::testing::TestParamInfo<PassCase>& param) { return param.param.name; });

// ---- Dropping a pass --------------------------------------------------------------------------

TEST_F(UploadActorTest, StopDuringAHangingConnectorCallAbandonsItAtOnce) {
  script_->call_connector = true;
  spawn_actor(scripted(script_));
  HangingConnector hanging;
  start(hanging.connector);
  write();
  ASSERT_TRUE(test_support::eventually([&] { return hanging.connector->uploads.load() == 1; }));
  ASSERT_TRUE(is_uploading(database()));

  runtime::Task<void> stopping = send_to_upload_actor(database().coordinator(), StopUpload{});
  EXPECT_TRUE(runtime::block_on(runtime::with_timeout(std::move(stopping), 1s)).has_value());
  EXPECT_EQ(registered(), 0);  // the watcher went with the Stop
  // The connector's call unwinds first, then the pass around it.
  EXPECT_TRUE(test_support::eventually([&] { return hanging.cancelled->load() == 1; }));
  EXPECT_TRUE(test_support::eventually([&] { return script_->cancelled.load() == 1; }));
  EXPECT_TRUE(is_uploading(database()));  // as the pass left it

  write();  // idle: neither a write nor a trigger starts a pass
  trigger();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(script_->started.load(), 1);
  EXPECT_EQ(hanging.connector->uploads.load(), 1);
}

TEST_F(UploadActorTest, AStartDuringAPassReplacesItsConnectorAndWatcher) {
  script_->call_connector = true;
  spawn_actor(scripted(script_));
  HangingConnector first;
  start(first.connector);
  trigger();
  ASSERT_TRUE(test_support::eventually([&] { return first.connector->uploads.load() == 1; }));
  EXPECT_EQ(registered(), 1);

  auto second = std::make_shared<ScriptedConnector>();
  start(second);
  EXPECT_EQ(registered(), 1);  // the old watcher is gone before the Start returns
  EXPECT_TRUE(test_support::eventually([&] { return first.cancelled->load() == 1; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(script_->started.load(), 1);  // the new watcher starts clean

  write();
  ASSERT_TRUE(test_support::eventually([&] { return script_->completed.load() == 1; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(script_->given(), (std::vector<const BackendConnector*>{first.connector.get(), second.get()}));
  EXPECT_EQ(first.connector->uploads.load(), 1);
  EXPECT_EQ(second->uploads.load(), 1);
  EXPECT_TRUE(test_support::eventually([&] { return script_->cancelled.load() == 1; }));
  EXPECT_FALSE(is_uploading(database()));
}

// ---- The channel closing ----------------------------------------------------------------------

enum class Reached { kIdle, kConnected, kUploading };

class UploadActorChannelTest : public UploadActorTest, public ::testing::WithParamInterface<Reached> {};

TEST_P(UploadActorChannelTest, ClosingTheChannelEndsTheActor) {
  script_->call_connector = true;
  spawn_actor(scripted(script_));
  HangingConnector hanging;
  if (GetParam() != Reached::kIdle) start(hanging.connector);
  if (GetParam() == Reached::kUploading) {
    trigger();
    ASSERT_TRUE(test_support::eventually([&] { return hanging.connector->uploads.load() == 1; }));
  }

  database_.reset();  // the last SyncDatabase: the coordinator and its sender go
  EXPECT_TRUE(actor_ended());
  const int running = GetParam() == Reached::kUploading ? 1 : 0;
  EXPECT_TRUE(test_support::eventually([&] { return hanging.cancelled->load() == running; }));
  EXPECT_TRUE(test_support::eventually([&] { return script_->cancelled.load() == running; }));
  EXPECT_TRUE(test_support::eventually([&] { return registered() == 0; }));
  // The actor and the pass let go of the connector.
  EXPECT_TRUE(test_support::eventually([&] { return hanging.connector.use_count() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(States, UploadActorChannelTest,
                         ::testing::Values(Reached::kIdle, Reached::kConnected, Reached::kUploading),
                         [](const ::testing::TestParamInfo<Reached>& param) {
                           switch (param.param) {
                             case Reached::kIdle: return "Idle";
                             case Reached::kConnected: return "Connected";
                             case Reached::kUploading: return "Uploading";
                           }
                           return "";
                         });

// ---- With the real pass -----------------------------------------------------------------------

runtime::Task<Status> nothing_to_upload() { co_return Status(); }

// Acknowledges everything and counts CompletedUpload, in the download actor's place.
runtime::Task<void> download_stand_in(runtime::Receiver<DownloadMessage> commands,
                                      std::shared_ptr<std::atomic<int>> completed) {
  for (;;) {
    std::optional<DownloadMessage> message = co_await commands.receive();
    if (!message) co_return;
    if (std::holds_alternative<CompletedUpload>(message->command)) ++*completed;
    message->ack.complete();
  }
}

TEST_F(UploadActorTest, WithTheRealPassALocalWriteIsUploadedOnce) {
  auto completed = std::make_shared<std::atomic<int>>(0);
  runtime::spawn(download_stand_in(database().coordinator()->install_download_actor(), completed)).detach();
  actor_ = runtime::spawn(upload_actor(database().state(), database().coordinator()->install_upload_actor()));
  http_->script({ScriptedResponse{200, {R"({"data":{"write_checkpoint":"42"}})"}, /*ends=*/true}});
  auto connector = std::make_shared<ScriptedConnector>();
  // The connector refers to the database only while the test runs, so the actor can end after it.
  std::weak_ptr<SyncCoordinator> coordinator = database().coordinator();
  std::weak_ptr<DatabaseState> weak_state = database().state();
  connector->upload = [coordinator, weak_state]() -> runtime::Task<Status> {
    std::shared_ptr<SyncCoordinator> c = coordinator.lock();
    std::shared_ptr<DatabaseState> s = weak_state.lock();
    if (!c || !s) return nothing_to_upload();
    return complete_first(SyncDatabase(std::move(c), std::move(s)));
  };
  start(connector);
  write();

  // The completion deletes from the queue, so a second pass follows and finds it empty.
  ASSERT_TRUE(test_support::eventually([&] { return completed->load() == 2; }));
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(completed->load(), 2);
  EXPECT_EQ(connector->uploads.load(), 1);
  EXPECT_EQ(http_->probe().requests.load(), 1);  // the write checkpoint, after the first pass only
  EXPECT_EQ(timer_->sleeps.load(), 0);
  EXPECT_FALSE(is_uploading(database()));
  open_connection();
  EXPECT_EQ(test_support::count_rows(db_.get(), "SELECT count(*) FROM ot_crud"), 0);
}

}  // namespace
}  // namespace ostrel::client
