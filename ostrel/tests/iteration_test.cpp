// One download iteration against the real engine on a real file, or against a scripted
// ostrel_control on the writer where the test chooses the instructions; the HTTP side is a scripted
// client and the connector a scripted one. The upload actor is a counting stand-in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/log.hpp"
#include "runtime/time.hpp"
#include "scripted_sync.hpp"
#include "sync/coordinator.hpp"
#include "sync/iteration.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/database_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::kOrdersSchema;
using testing::ControlAnswer;
using testing::ControlCall;
using testing::Probe;
using testing::ScriptedConnector;
using testing::ScriptedControl;
using testing::ScriptedHttp;
using testing::ScriptedResponse;

// Exercises invoke_control directly on a connection, then a whole sync_iteration with scripted
// partners around it. In IterationTest, start queues the first event and spawns the iteration, and
// finish waits for its end under a time limit. script_control has to come before start, because it
// lets the real engine set up the database and then puts the scripted answers in its place. Tests
// without it talk to the real engine. This capture holds the log sink for as long as it lives, so
// only one can be in use at a time.
struct LogCapture {
  LogCapture() {
    // The sink keeps a pointer to this object. The mutex member rules out copying and moving, so
    // the address stays good until the destructor.
    set_log_sink([this](const LogRecord& r) {
      // Records can come from the runtime's threads while the test reads, so both sides take the
      // lock.
      std::lock_guard guard(lock);
      // Target and text are copied into strings of the entry's own, which then do not depend on
      // the record passed in.
      records.push_back({r.level, std::string(r.target), std::string(r.text)});
    });
  }
  // Without this, a later log call would reach a destroyed object.
  ~LogCapture() { set_log_sink({}); }
  struct Entry {
    LogLevel level;
    std::string target;
    std::string text;
  };
  // Returns copies in the order they were logged, so a test can compare them without holding the
  // lock.
  std::vector<std::string> with_prefix(std::string_view prefix) {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const Entry& e : records) {
      if (e.text.starts_with(prefix)) out.push_back(e.text);
    }
    return out;
  }
  std::vector<Entry> all() {
    std::lock_guard guard(lock);
    return records;
  }
  std::mutex lock;
  std::vector<Entry> records;
};

// ---- invoke_control and its payloads ----

class ControlTest : public test_support::EngineFileTest {};

TEST_F(ControlTest, EachEventBindsItsOperationAndPayloadInATransactionOfItsOwn) {
  open_connection();
  // One row for each event whose transaction was committed: the handler below inserts it and the
  // counts further down read it.
  ASSERT_TRUE(run_sql(db_.get(), "CREATE TABLE seen(op TEXT)"));
  ScriptedControl control;
  // The handler captures this by reference, so the failure cases can change the reply without
  // installing the function again.
  ControlAnswer answer{std::string(R"([{"CloseSyncStream":{"hide_disconnect":true}}])")};
  control.answer = [&](sqlite3* db, const ControlCall& call) {
    // A write of the event's own, which stands or falls with its transaction.
    EXPECT_FALSE(sqlite3_get_autocommit(db));
    EXPECT_TRUE(run_sql(db, "INSERT INTO seen VALUES ('" + call.op + "')"));
    return answer;
  };
  control.install(db_.get());

  auto schema = std::make_shared<const Schema>(schema_from_json(R"({"tables":[]})"));
  struct Case {
    SyncEvent event;
    const char* op;
    int payload_type;
    std::string payload;
  };
  // NULL and an empty blob both show an empty payload here, so only the type tells Stop from a
  // binary line without bytes. The five-byte line needs its length given, since the text would
  // otherwise end at the first zero byte.
  const Case cases[] = {
      {sync_event::Start{StartDownloadIteration{json::Value(json::Object()), schema, false, {}}}, "start", SQLITE_TEXT,
       R"({"parameters":{},"schema":{"tables":[]},"include_defaults":false,"active_streams":[]})"},
      {sync_event::Stop{}, "stop", SQLITE_NULL, ""},
      {sync_event::TextLine{"{\"checkpoint\":1}"}, "line_text", SQLITE_TEXT, "{\"checkpoint\":1}"},
      {sync_event::BinaryLine{{5, 0, 0, 0, 0}}, "line_binary", SQLITE_BLOB, std::string("\x05\0\0\0\0", 5)},
      {sync_event::BinaryLine{{}}, "line_binary", SQLITE_BLOB, ""},
      {sync_event::CompletedUpload{}, "completed_upload", SQLITE_NULL, ""},
      {sync_event::ConnectionEstablished{}, "connection", SQLITE_TEXT, "established"},
      {sync_event::ResponseStreamEnd{}, "connection", SQLITE_TEXT, "end"},
      {sync_event::UpdateSubscriptions{{make_stream_key("a", std::nullopt), make_stream_key("b", "{\"x\":1}")}},
       "update_subscriptions", SQLITE_TEXT, R"([{"name":"a","params":null},{"name":"b","params":{"x":1}}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Emptied for every row, so that calls[0] below belongs to this row's event.
    control.calls.clear();
    Result<std::vector<Instruction>> got = invoke_control(db_.get(), c.event);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, std::vector<Instruction>{CloseSyncStream{true}});
    ASSERT_EQ(control.calls.size(), 1u);
    EXPECT_EQ(control.calls[0].op, c.op);
    EXPECT_EQ(control.calls[0].payload_type, c.payload_type);
    EXPECT_EQ(control.calls[0].payload, c.payload);
    // Autocommit is back on, so the transaction has ended by the time the call returns.
    EXPECT_TRUE(sqlite3_get_autocommit(db_.get()));
  }
  // Nine events with one insert each must leave nine rows. A rolled-back event would leave fewer.
  EXPECT_EQ(test_support::count_rows(db_.get(), "SELECT count(*) FROM seen"), static_cast<long long>(std::size(cases)));

  // Failures roll the event back: nothing of it stays, and the connection is out of its transaction.
  struct Failure {
    const char* name;
    ControlAnswer answer;
    std::string display;
  };
  // An empty display means that the error is checked by its kind only. The engine error's text is
  // built from the same kind with an empty context, so the row does not repeat the wording.
  const Failure failures[] = {
      {"NULL answer", {std::nullopt, false}, "invalid argument: Could not read ostrel_control instructions"},
      {"engine error", {std::nullopt, true}, OstrelError(RawSqlite{SQLITE_ERROR, ""}).display()},
      {"not instructions", {std::string("[{\"Nope\":{}}]"), false}, ""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    // Changes what the installed handler returns from the next call on.
    answer = f.answer;
    Result<std::vector<Instruction>> got = invoke_control(db_.get(), SyncEvent(sync_event::Stop{}));
    ASSERT_FALSE(got);
    if (!f.display.empty()) {
      EXPECT_EQ(got.error().display(), f.display);
    } else {
      EXPECT_TRUE(std::holds_alternative<JsonConversion>(got.error().kind())) << got.error().display();
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db_.get()));
    // The handler inserted its row before the failure in each of these cases, so an unchanged
    // count of nine proves the rollback.
    EXPECT_EQ(test_support::count_rows(db_.get(), "SELECT count(*) FROM seen"),
              static_cast<long long>(std::size(cases)));
  }

  // An open transaction is not the iteration's to use: refused before the engine is called.
  ASSERT_TRUE(run_sql(db_.get(), "BEGIN"));
  // Emptied so that the check below can show that the handler was not reached.
  control.calls.clear();
  Result<std::vector<Instruction>> inside = invoke_control(db_.get(), SyncEvent(sync_event::Stop{}));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().display(), "invalid argument: Connection already in transaction");
  EXPECT_TRUE(control.calls.empty());
  // This also shows that the refused call left the caller's transaction open, because SQLite fails
  // a ROLLBACK when none is active.
  ASSERT_TRUE(run_sql(db_.get(), "ROLLBACK"));
}

TEST_F(ControlTest, StartPayloadIsCompactInItsFixedOrderAndTheEngineReadsIt) {
  auto schema = std::make_shared<const Schema>(schema_from_json(kOrdersSchema));
  StartDownloadIteration none{json::Value(json::Object()), schema, true, {}};
  Result<std::string> empty = write_start_payload(none);
  ASSERT_TRUE(empty);
  // The schema must come out byte for byte as the text it was parsed from, with no blanks added
  // and its fields in the same order.
  EXPECT_EQ(*empty, std::string(R"({"parameters":{},"schema":)") + kOrdersSchema +
                        R"(,"include_defaults":true,"active_streams":[]})");

  // One stream without parameters and one whose parameters contain an escaped quote. They must be
  // embedded as JSON, not wrapped in a string, and null stands for none.
  StartDownloadIteration two{
      json::Value(json::Object()),
      schema,
      false,
      {make_stream_key("orders", std::nullopt), make_stream_key("lines", R"({"store":"s\"1"})")}};
  Result<std::string> keyed = write_start_payload(two);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, std::string(R"({"parameters":{},"schema":)") + kOrdersSchema +
                        R"(,"include_defaults":false,"active_streams":[{"name":"orders","params":null},)"
                        R"({"name":"lines","params":{"store":"s\"1"}}]})");
  // No subscriptions are an empty array, not null.
  EXPECT_EQ(write_update_subscriptions_payload({}), "[]");

  // The engine takes it as its start and asks for a stream with its include_defaults.
  open_connection();
  // The schema-dependent start below needs the engine's own tables, which are set up here in one
  // transaction.
  ASSERT_TRUE(run_sql(db_.get(), "BEGIN; SELECT ostrel_init(); COMMIT"));
  Result<std::vector<Instruction>> answer = invoke_control(db_.get(), SyncEvent(sync_event::Start{two}));
  ASSERT_TRUE(answer) << answer.error().display();
  // Points into the answer, which therefore has to stay alive. It remains null if the engine asks
  // for no stream.
  const EstablishSyncStream* establish = nullptr;
  for (const Instruction& i : *answer) {
    if (const auto* e = std::get_if<EstablishSyncStream>(&i)) establish = e;
  }
  ASSERT_NE(establish, nullptr);
  // Only this part is compared, since the rest of the request is the engine's business. The false
  // comes from the payload, so finding it shows that the engine read the field.
  EXPECT_NE(establish->request.find(R"("streams":{"include_defaults":false)"), std::string::npos) << establish->request;
}

// ---- The iteration ----

class IterationTest : public test_support::EngineFileTest {
 protected:
  // The base class goes first because the pool is opened on its path. A failed assertion stops the
  // setup before the database is built.
  void SetUp() override {
    EngineFileTest::SetUp();
    auto pool = open_connection_pool(path());
    ASSERT_TRUE(pool) << pool.error().display();
    database_.emplace(
        new_sync_database(SyncEnvironment(http_, *pool, runtime_timer()), schema_from_json(kOrdersSchema)));
    // Installed before any iteration starts, so the messages about new streams have a receiver
    // that answers them.
    runtime::Receiver<UploadMessage> uploads = database_->coordinator()->install_upload_actor();
    // The task works on this fixture through a plain pointer, so it is kept in a handle that
    // aborts it when dropped.
    upload_actor_ = runtime::AbortOnDrop<void>(runtime::spawn(count_uploads(std::move(uploads), this)));
  }
  void TearDown() override {
    // The order matters: first the task that uses the fixture, then the database with its
    // connections, and the base class last.
    upload_actor_ = runtime::AbortOnDrop<void>();
    database_.reset();
    EngineFileTest::TearDown();
  }

  static runtime::Task<void> count_uploads(runtime::Receiver<UploadMessage> commands, IterationTest* self) {
    // Ends when the channel is closed and gives no more messages.
    while (std::optional<UploadMessage> message = co_await commands.receive()) {
      ++self->uploads_told_;
      // The hook runs before the acknowledgement, so whoever waits for that is held at this point.
      // A test can use the pause to arrange what the iteration finds next.
      if (self->on_upload_) co_await self->on_upload_();
      message->ack.complete();
    }
  }

  DatabaseState& state() { return *database_->state(); }

  // Initialises the database and puts the test's ostrel_control on the writer.
  void script_control(std::function<ControlAnswer(const ControlCall&)> answer) {
    // Done with the real engine still in place. The scripted function could not create what the
    // initialisation needs.
    ASSERT_TRUE(runtime::block_on(ensure_initialized(*database_)));
    // Drops the connection argument, which these tests have no use for.
    control_.answer = [answer = std::move(answer)](sqlite3*, const ControlCall& call) { return answer(call); };
    // The lease ends with this function, so the writer is back in the pool before an iteration
    // asks for it.
    ConnectionLease writer = runtime::block_on(lease_connection(state().environment.pool, true));
    control_.install(writer.connection());
  }

  runtime::JoinHandle<Result<IterationEnd>> start(std::shared_ptr<BackendConnector> connector) {
    // Room for a single event. The start event fills it, and a test can queue its own event only
    // after the iteration has taken that one.
    auto [sender, receiver] = runtime::channel<SyncEvent>(1);
    SyncEvent first = sync_event::Start{StartDownloadIteration{json::Value(json::Object()), state().schema, true,
                                                               registered_stream_keys(state().streams)}};
    // The channel is new and empty, so this can fail only if its capacity changes.
    EXPECT_TRUE(sender.try_send(std::move(first)));
    // Kept in the fixture so that the channel stays open and tests can send further events.
    events_.emplace(std::move(sender));
    return runtime::spawn(
        sync_iteration(database_->state(), SyncOptions(0s, std::move(connector), true), std::move(receiver)));
  }

  static Result<IterationEnd> finish(runtime::JoinHandle<Result<IterationEnd>>& iteration) {
    runtime::Task<runtime::JoinResult<Result<IterationEnd>>> join = iteration.join();
    auto ended = runtime::block_on(runtime::with_timeout(std::move(join), 5s));
    // Two outer layers are checked here: no value after 5 seconds, or a task that ended without a
    // result. The iteration's own success or error is the third layer and goes back to the caller.
    if (!ended || !ended->has_value()) {
      // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
      // and a substitute error returned.
      ADD_FAILURE() << "the iteration did not end";
      return std::unexpected(ostrel_error_from_kind(ArgumentError{"did not end"}));
    }
    return std::move(**ended);
  }

  // Must stay above http_, whose initialiser reads it: members are initialised in the order of
  // their declaration.
  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>(probe_);
  std::shared_ptr<ScriptedConnector> connector_ = std::make_shared<ScriptedConnector>();
  std::optional<SyncDatabase> database_;
  // The writer's installed function uses this object. TearDown drops the database before the
  // members are destroyed, so the connection goes first.
  ScriptedControl control_;
  std::optional<runtime::Sender<SyncEvent>> events_;
  // Atomic because the upload task counts on a runtime thread while the test reads.
  std::atomic<int> uploads_told_{0};
  std::function<runtime::Task<void>()> on_upload_;
  runtime::AbortOnDrop<void> upload_actor_;
};

// Carrying this out would set connected to true, so a test can see from the status whether it was.
constexpr const char* kConnected =
    R"({"UpdateSyncStatus":{"status":{"connected":true,"connecting":false,"priority_status":[],"streams":[]}}})";

TEST_F(IterationTest, AQueuedStopIsHandledBeforeAReadyStreamItem) {
  LogCapture logs;
  script_control([](const ControlCall& call) -> ControlAnswer {
    if (call.op == "start") return {R"([{"EstablishSyncStream":{"request":{"buckets":[]}}}])"};
    if (call.op == "stop") return {R"([{"CloseSyncStream":{"hide_disconnect":false}}])"};
    return {"[]"};
  });
  http_->script({ScriptedResponse{200, {"{\"checkpoint\":1}\n"}}});
  // While the upload side is told of the new stream, the stream's first item gets ready and a Stop
  // is queued; the Stop wins.
  on_upload_ = [this]() -> runtime::Task<void> {
    while (probe_->body_reads.load() < 1) co_await runtime::sleep(1ms);
    // Fits into the one-place channel because the iteration has already taken its start event. The
    // loop above ensures that the body was read first, so both sources have something when the
    // hook returns.
    EXPECT_TRUE(events_->try_send(SyncEvent(sync_event::Stop{})));
  };
  runtime::JoinHandle<Result<IterationEnd>> iteration = start(connector_);
  Result<IterationEnd> ended = finish(iteration);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_FALSE(ended->hide_disconnect);
  // No line_text call appears although a line was there to be read, so the Stop was taken first
  // and nothing of the stream reached the engine.
  EXPECT_EQ(control_.ops(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(probe_->bodies_closed.load(), 1);  // closed before the iteration reported its end

  // The trace names the events and instructions, never what a request or a line held.
  EXPECT_EQ(logs.with_prefix("Handling event ").size(), 2u);
  // The request {"buckets":[]} has 14 characters, and the log gives that size in place of the
  // text.
  EXPECT_EQ(logs.with_prefix("Establishing sync stream with "),
            (std::vector<std::string>{"Establishing sync stream with a request of 14 bytes"}));
  // Goes through the records of every level and target, not just the trace.
  for (const LogCapture::Entry& e : logs.all()) {
    EXPECT_EQ(e.text.find("buckets"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("secret-token"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.find("checkpoint"), std::string::npos) << e.text;
    if (e.level == LogLevel::kTrace) {
      EXPECT_EQ(e.target, kSyncIterationTarget);
    }
  }
}

TEST_F(IterationTest, InstructionsAfterCloseAreDiscarded) {
  // Three instructions in one answer, with the close in the middle: the one before it must take
  // effect and the one after it must not.
  const std::string answer = std::string("[") + R"({"LogLine":{"severity":"INFO","line":"closing"}},)" +
                             R"({"CloseSyncStream":{"hide_disconnect":true}},)" + kConnected + "]";
  // The same answer for every operation, so the very first call already closes the stream.
  script_control([&](const ControlCall&) -> ControlAnswer { return {answer}; });
  LogCapture logs;
  runtime::JoinHandle<Result<IterationEnd>> iteration = start(connector_);
  Result<IterationEnd> ended = finish(iteration);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_TRUE(ended->hide_disconnect);
  // The discarded status would have made this true.
  EXPECT_FALSE(state().status.current()->core().connected);
  EXPECT_EQ(logs.with_prefix("closing").size(), 1u);  // the instruction before it was carried out
  EXPECT_EQ(connector_->calls.load(), 0);
}

TEST_F(IterationTest, EveryEstablishFetchesCredentialsAndOnlyTheLastStreamStays) {
  // The list opens two streams in a row, so the second has to replace the first within the
  // handling of one answer.
  script_control([](const ControlCall& call) -> ControlAnswer {
    if (call.op == "start") {
      return {R"([{"FetchCredentials":{"did_expire":true}},{"EstablishSyncStream":{"request":"a"}},)"
              R"({"EstablishSyncStream":{"request":"b"}}])"};
    }
    if (call.op == "line_text") return {R"([{"CloseSyncStream":{"hide_disconnect":false}}])"};
    return {"[]"};
  });
  // The first stream is dropped at once; should its request still go out, its line must not arrive.
  http_->script_for("\"a\"", ScriptedResponse{200, {"first\n"}});
  // The request is the JSON string itself, quotes included, so the scripts can be matched to the
  // streams by "a" and "b".
  http_->script_for("\"b\"", ScriptedResponse{200, {"second\n"}});
  runtime::JoinHandle<Result<IterationEnd>> iteration = start(connector_);
  Result<IterationEnd> ended = finish(iteration);
  ASSERT_TRUE(ended) << ended.error().display();
  // One call for each EstablishSyncStream. The FetchCredentials ahead of them adds none to the
  // count, even with did_expire set.
  EXPECT_EQ(connector_->calls.load(), 2);
  // The upload side is told of each new stream, the replaced one included.
  EXPECT_EQ(uploads_told_.load(), 2);
  std::vector<std::string> lines;
  // Only text lines matter here, so the other operations the handler was called with are left out.
  for (const ControlCall& c : control_.calls) {
    if (c.op == "line_text") lines.push_back(c.payload);
  }
  // The line arrives without its line feed, and nothing of the first stream is among the payloads.
  EXPECT_EQ(lines, std::vector<std::string>{"second"});
}

// A Stop that comes while the credentials are fetched ends the whole instruction list: the second
// EstablishSyncStream of the list is not carried out, so no stream opens after the Stop.
TEST_F(IterationTest, AStopDuringTheCredentialsRequestEndsTheInstructionList) {
  script_control([](const ControlCall& call) -> ControlAnswer {
    if (call.op == "start") {
      return {R"([{"EstablishSyncStream":{"request":"a"}},{"EstablishSyncStream":{"request":"b"}}])"};
    }
    if (call.op == "stop") return {R"([{"CloseSyncStream":{"hide_disconnect":false}}])"};
    return {"[]"};
  });
  // Only the first request hangs. A second one would be answered, so a wrongly opened second
  // stream would show in the counts below.
  connector_->hang_once = true;
  runtime::JoinHandle<Result<IterationEnd>> iteration = start(connector_);
  // Waits until the request is under way. A Stop sent earlier might find the channel still full or
  // be handled at another point.
  ASSERT_TRUE(test_support::eventually([&] { return connector_->calls.load() == 1; }));
  ASSERT_TRUE(events_->try_send(SyncEvent(sync_event::Stop{})));
  // The request never gets an answer, so ending within the limit already shows that the iteration
  // listens for events while it waits.
  Result<IterationEnd> ended = finish(iteration);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(connector_->calls.load(), 1);
  // The hanging request was dropped; it is a child task, dropped on its own thread.
  EXPECT_TRUE(test_support::eventually([&] { return connector_->cancelled.load() == 1; }));
  // The upload side is told only after the credentials are there, and this iteration did not get
  // that far.
  EXPECT_EQ(uploads_told_.load(), 0);
  EXPECT_EQ(probe_->requests.load(), 0);
  EXPECT_EQ(control_.ops(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(IterationTest, A401PassesEstablishedFirstThenFailsWithoutAnEndCall) {
  // A 401 with no body. The reply itself is a normal response of the HTTP side, and turning it
  // into InvalidCredentials is left to the stream.
  http_->script({ScriptedResponse{401, {}}});
  LogCapture logs;
  // No script is installed here, so the real engine answers and the log is the only record of the
  // events it was given.
  ASSERT_TRUE(runtime::block_on(ensure_initialized(*database_)));
  runtime::JoinHandle<Result<IterationEnd>> iteration = start(connector_);
  Result<IterationEnd> ended = finish(iteration);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(std::holds_alternative<InvalidCredentials>(ended.error().kind())) << ended.error().display();
  // The iteration does not ask for new credentials and try again by itself: it ends with the
  // error.
  EXPECT_EQ(connector_->calls.load(), 1);
  // The error item reached no ostrel_control call: the engine heard "start" and "established" only.
  EXPECT_EQ(
      logs.with_prefix("Handling event "),
      (std::vector<std::string>{"Handling event " + debug_string(SyncEvent(sync_event::Start{StartDownloadIteration{
                                                        json::Value(json::Object()), state().schema, true, {}}})),
                                "Handling event " + debug_string(SyncEvent(sync_event::ConnectionEstablished{}))}));
  // The engine heard of the connection and said so in the status.
  EXPECT_TRUE(state().status.current()->core().connected);
}

TEST_F(IterationTest, AHangingCredentialsRequestHoldsNoWriter) {
  connector_->hang = true;
  runtime::JoinHandle<Result<IterationEnd>> iteration = start(connector_);
  ASSERT_TRUE(test_support::eventually([&] { return connector_->calls.load() == 1; }));

  // The iteration waits for its credentials at this moment. If it held the writer meanwhile, this
  // lease would run into the 50 ms limit.
  runtime::Task<ConnectionLease> lease = lease_connection(state().environment.pool, true);
  std::optional<ConnectionLease> writer = runtime::block_on(runtime::with_timeout(std::move(lease), 50ms));
  ASSERT_TRUE(writer.has_value());
  {
    // A real write goes through a transaction, which shows that the writer is free and that no
    // transaction was left open on it.
    Result<TransactionGuard> tx = begin_transaction(writer->connection());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run_sql(writer->connection(), "INSERT INTO orders(id, total) VALUES ('o1', 3)"));
    EXPECT_TRUE(commit_transaction(std::move(*tx)));
  }
  // Given back before the iteration is aborted, so that nothing here holds on to the connection
  // any longer.
  writer.reset();
  // Still waiting, so the write above took place during the hanging request and not after its end.
  EXPECT_FALSE(iteration.is_finished());

  iteration.abort();
  runtime::Task<runtime::JoinResult<Result<IterationEnd>>> join = iteration.join();
  auto joined = runtime::block_on(runtime::with_timeout(std::move(join), 5s));
  // The outer value says that the join came in time, the inner one whether the task had a result.
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->has_value());  // cancelled
  // The request is a child task of the iteration, dropped on its own thread.
  EXPECT_TRUE(test_support::eventually([&] { return connector_->cancelled.load() > 0; }));
}

}  // namespace
}  // namespace ostrel::client
