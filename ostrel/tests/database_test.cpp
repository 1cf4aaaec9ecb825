// The database object on a real file: the one-time initialisation, the leases that wait for it,
// the idle actors and their commands, the retry wait and the readers reached through the object.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/database.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "sync/coordinator.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/database_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::count_rows;
using test_support::DatabaseTest;
using test_support::StatementTrace;

TEST_F(DatabaseTest, InitialisationInstallsTheSchemaOnceAndLaterCallsRunNoSql) {
  open();
  StatementTrace trace;
  // The lease from raw_writer() is a temporary, so the writer is back in the pool before
  // ensure_initialized() asks for it. Taking it this way starts no initialisation, which is why
  // the counts below begin from nothing.
  trace.install(raw_writer().connection());

  Status first = runtime::block_on(ensure_initialized(database()));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(trace.count("SELECT ostrel_init()"), 1u);
  EXPECT_EQ(trace.count("SELECT ostrel_replace_schema(?)"), 1u);
  EXPECT_EQ(trace.count("COMMIT"), 1u);

  // The total covers all statements traced on the writer, so an equal total afterwards rules out
  // even a version query or an empty transaction in the second call.
  const std::size_t before = trace.total();
  EXPECT_TRUE(runtime::block_on(ensure_initialized(database())));
  EXPECT_EQ(trace.total(), before);

  // The page's view exists, and a write through an acquired lease lands in it.
  Result<ConnectionLease> writer = runtime::block_on(acquire_connection(database(), true));
  ASSERT_TRUE(writer);
  ASSERT_TRUE(run_sql(writer->connection(), "INSERT INTO orders(id, total, note) VALUES ('o1', 120, 'x')"));
  EXPECT_EQ(count_rows(writer->connection(), "SELECT count(*) FROM orders"), 1);
}

// Both cases fail at different depths: the version check stops the first before BEGIN, while the
// second fails inside the transaction, whose changes must then vanish. The error is kept as the
// outcome of the initialisation, and later callers are answered from it.
TEST_F(DatabaseTest, FailuresAreFinalAndLeaveTheFileAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> version;  // absent: the engine's own
    const char* schema;
    const char* expected;
    bool opens_transaction;
  };
  const Case cases[] = {
      {"older engine", "0.4.9", test_support::kOrdersSchema,
       "Invalid version of core extension: Expected version ^0.5.1, got 0.4.9", false},
      {"schema the engine refuses", std::nullopt, R"({"tables":[{"name":"orders","columns":[{"name":"id"}]}]})",
       "SQLite: Stepping through SELECT ostrel_replace_schema(?) failed with CONSTRAINT", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a database file of its own, such as "older engine.db", so the empty
    // sqlite_master checked at the end of a pass says nothing about the other case.
    open(schema_from_json(c.schema), /*spawn=*/true, std::string(c.name) + ".db");
    StatementTrace trace;
    {
      // The lease is confined to this block because ensure_initialized() needs the same writer;
      // holding it any longer would leave the call below waiting. The trace and the replaced
      // version answer stay on the connection after the lease ends.
      ConnectionLease writer = raw_writer();
      trace.install(writer.connection());
      if (c.version) test_support::answer_core_version(writer.connection(), &c.version);
    }

    Status first = runtime::block_on(ensure_initialized(database()));
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().display(), c.expected);
    // This compares two booleans: the schema case needs exactly one BEGIN, and the version case
    // must not show one. COMMIT is absent in both.
    EXPECT_EQ(trace.count("BEGIN") == 1, c.opens_transaction);
    EXPECT_EQ(trace.count("COMMIT"), 0u);

    // Every later caller, through a lease too, gets the very same error without touching the file.
    const std::size_t before = trace.total();
    Status again = runtime::block_on(ensure_initialized(database()));
    Result<ConnectionLease> lease = runtime::block_on(acquire_connection(database(), false));
    ASSERT_FALSE(again);
    ASSERT_FALSE(lease);
    EXPECT_TRUE(again.error().same_record(first.error()));
    EXPECT_TRUE(lease.error().same_record(first.error()));
    EXPECT_EQ(trace.total(), before);

    // The migration was rolled back with the schema: no engine table, no view.
    EXPECT_EQ(count_rows(raw_writer().connection(), "SELECT count(*) FROM sqlite_master"), 0);
  }
}

// Holding the writer stops the first initialisation before it can run any SQL. Once that task is
// cancelled and the writer is free, the task that was merely waiting has to take over the run and
// finish it, rather than wait forever or inherit the cancellation.
TEST_F(DatabaseTest, TheRunnerCancelledWhileWaitingForTheWriterHandsTheRunOn) {
  open();
  StatementTrace trace;
  // An optional lets the test choose the moment of release, through reset() further down.
  std::optional<ConnectionLease> held(raw_writer());
  trace.install(held->connection());

  runtime::JoinHandle<Status> runner = runtime::spawn(ensure_initialized(database()));
  // Waiting for kRunning makes sure the first task owns the run before the second is spawned.
  // Otherwise the second could become the runner, and the abort would hit a mere waiter.
  ASSERT_TRUE(test_support::eventually([&] { return state().initialisation.state() == SharedFuture::kRunning; }));
  runtime::JoinHandle<Status> waiter = runtime::spawn(ensure_initialized(database()));
  // The sleep gives the waiter time to start waiting. The expectation below holds however the
  // tasks are scheduled, since nobody can finish while the writer is held.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());

  runner.abort();
  EXPECT_FALSE(runtime::block_on(runner.join()).has_value());  // cancelled
  // The writer is released only after the runner's join has reported the cancellation; released
  // earlier, it could let the runner complete the initialisation itself.
  held.reset();

  runtime::JoinResult<Status> result = runtime::block_on(waiter.join());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(*result) << result->error().display();
  // One call in total: the cancelled runner had not reached the engine, so this one belongs to the
  // waiter.
  EXPECT_EQ(trace.count("SELECT ostrel_init()"), 1u);
  EXPECT_EQ(state().initialisation.state(), SharedFuture::kDone);
}

TEST_F(DatabaseTest, IdleActorsAcknowledgeEveryCommand) {
  open();
  runtime::block_on(disconnect(database()));  // never connected

  SyncOptions options(0s, nullptr, true);
  runtime::block_on(connect(database(), options));
  // A delay of zero that was set differs from no delay at all, so the comparison is with an
  // optional holding 0s.
  EXPECT_EQ(state().retry_delay(), std::optional<std::chrono::nanoseconds>(0s));
  runtime::block_on(update_subscriptions(database(), {make_stream_key("orders", std::nullopt)}));
  runtime::block_on(completed_upload(database().state()));
  runtime::block_on(trigger_upload(database().state()));
  runtime::block_on(disconnect(database()));
  EXPECT_EQ(state().retry_delay(), std::optional<std::chrono::nanoseconds>(0s));  // kept by disconnect
}

TEST_F(DatabaseTest, ResolveOfflineStateReadsTheEngineStatusAgain) {
  open();
  // Initialisation publishes the engine's offline status, so it has to come before the connected
  // status planted below, or it would overwrite it.
  ASSERT_TRUE(runtime::block_on(ensure_initialized(database())));
  DownloadSyncStatus connected;
  connected.connected = true;
  state().status.set_download_status(connected);
  ASSERT_TRUE(current_sync_status(database())->core().connected);

  runtime::block_on(resolve_offline_state(database()));
  EXPECT_FALSE(current_sync_status(database())->core().connected);
}

TEST_F(DatabaseTest, ReleasingTheLastDatabaseEndsBothActors) {
  open(schema_from_json(test_support::kOrdersSchema), /*spawn=*/false);
  // The actors are spawned by hand, with the fixture told not to, so that the test owns the
  // handles it joins below.
  SyncActorHandles handles = spawn_sync_actors(create_sync_actors(database()));
  std::shared_ptr<DatabaseState> kept = database().state();  // work still holding the state
  database_.reset();

  auto ended = [](runtime::JoinHandle<void>& handle) {
    runtime::Task<runtime::JoinResult<void>> join = handle.join();
    // The timeout turns an actor that does not end into a failed expectation instead of a hanging
    // test.
    return runtime::block_on(runtime::with_timeout(std::move(join), 5s));
  };
  EXPECT_TRUE(ended(handles.download).has_value());
  EXPECT_TRUE(ended(handles.upload).has_value());
  // With the coordinator gone, one actor addressing the other sends nothing and returns.
  runtime::block_on(trigger_upload(kept));
}

// Records the requested duration and returns without waiting, so the test can tell a sleep that
// was skipped from one that was asked for. The list is mutable because sleep() is const.
class CountingTimer final : public Timer {
 public:
  runtime::Task<void> sleep(std::chrono::nanoseconds duration) const override {
    slept.push_back(duration);
    co_return;
  }
  mutable std::vector<std::chrono::nanoseconds> slept;
};

TEST_F(DatabaseTest, RetryWaitSleepsOnlyForADelayThatIsSetAndNotZero) {
  auto timer = std::make_shared<CountingTimer>();
  // retry_wait() gets by with the state and the timer, so no file is opened here and the first two
  // environment arguments stay null.
  SyncDatabase db = new_sync_database(SyncEnvironment(nullptr, nullptr, timer), schema_from_json("{}"));
  runtime::block_on(retry_wait(db.state()));  // none set: one turn of the scheduler
  db.state()->set_retry_delay(0s);
  runtime::block_on(retry_wait(db.state()));
  EXPECT_TRUE(timer->slept.empty());
  db.state()->set_retry_delay(5ms);
  runtime::block_on(retry_wait(db.state()));
  EXPECT_EQ(timer->slept, (std::vector<std::chrono::nanoseconds>{5ms}));
}

TEST_F(DatabaseTest, TableUpdatesAndStatusAreReachedThroughTheObject) {
  open();
  // Both watchers are created before the first lease, so they see the initialisation it triggers
  // as well as the insert.
  TableChangeStream updates = watch_table_updates(database());
  SyncStatusStream status = watch_sync_status(database());
  SyncStatusSnapshot first = runtime::block_on(status.next());
  EXPECT_EQ(first, current_sync_status(database()));
  {
    Result<ConnectionLease> writer = runtime::block_on(acquire_connection(database(), true));
    ASSERT_TRUE(writer);
    ASSERT_TRUE(run_sql(writer->connection(), "INSERT INTO orders(id, total) VALUES ('o1', 5)"));
  }
  // The insert names the view orders, but the change set carries the tables written beneath it.
  TableSet changed = runtime::block_on(watcher_next_change(updates));
  EXPECT_TRUE(changed.contains("ot_data__orders"));
  EXPECT_TRUE(changed.contains("ot_crud"));
  // The initialisation replaced the snapshot the watcher saw first with the engine's offline status.
  EXPECT_TRUE(first->is_superseded());
  EXPECT_EQ(runtime::block_on(status.next()), current_sync_status(database()));
}

TEST_F(DatabaseTest, StreamSubscriptionsChangeTheEngineTableThroughTheWriter) {
  open();
  Result<StreamSubscriptionRequest> refused =
      prepare_stream_request(database(), "orders", json::Value(json::Value::Array{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid argument: Parameters should be a JSON object");

  json::Object params = json::Object::from_members({{"store", json::Value(3)}});
  Result<StreamSubscriptionRequest> request = prepare_stream_request(database(), "orders", json::Value(params));
  ASSERT_TRUE(request);
  StreamKey key = make_stream_key(request->name, request->parameters);
  SubscriptionChange subscribe = SubscribeChange{key, std::chrono::nanoseconds(60s), std::nullopt};
  Status subscribed = runtime::block_on(change_stream_subscription(database(), subscribe));
  ASSERT_TRUE(subscribed) << subscribed.error().display();
  // The text stops after "ttl " so that each check can append its own condition: a set ttl after
  // subscribing, a null one after unsubscribing.
  const std::string row = "SELECT count(*) FROM ot_stream_subscriptions WHERE stream_name = 'orders' AND ttl ";
  EXPECT_EQ(count_rows(raw_writer().connection(), row + "IS NOT NULL"), 1);

  // Registered keys are kept apart from the engine's table: removing the key empties the list, yet
  // the row is still there for the unsubscribe below.
  StreamRegistration registration = register_stream_subscription(database(), key);
  ASSERT_TRUE(registration.keys);
  EXPECT_EQ(registered_stream_keys(database()), std::vector<StreamKey>{key});
  remove_stream_key(database(), key);
  EXPECT_TRUE(registered_stream_keys(database()).empty());

  SubscriptionChange unsubscribe = UnsubscribeChange{key};
  ASSERT_TRUE(runtime::block_on(change_stream_subscription(database(), unsubscribe)));
  // Unsubscribing leaves the row in place and clears its ttl, so the count is still 1.
  EXPECT_EQ(count_rows(raw_writer().connection(), row + "IS NULL"), 1);
}

using DatabaseDeathTest = DatabaseTest;

TEST_F(DatabaseDeathTest, BrokenInvariantsAreFatal) {
  // The threadsafe style runs the test binary anew for each death check instead of continuing in a
  // bare fork, which matters in a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Without create_sync_actors() no command channel is installed, so even a disconnect has nobody
  // to receive it and ends the process.
  EXPECT_DEATH(
      {
        SyncDatabase db = new_sync_database(SyncEnvironment(), schema_from_json("{}"));
        runtime::block_on(disconnect(db));
      },
      "Actor has not been registered");
  EXPECT_DEATH(
      {
        SyncDatabase db = new_sync_database(SyncEnvironment(), schema_from_json("{}"));
        SyncActors first = create_sync_actors(db);
        SyncActors second = create_sync_actors(db);
      },
      "Actor already installed");
}

}  // namespace
}  // namespace ostrel::client
