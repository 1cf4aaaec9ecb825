// One download iteration against the real engine on a real file, or against a scripted
// ostrel_control on the writer where the test chooses the instructions; the HTTP side is a scripted
// client and the connector a scripted one. The upload actor is a counting stand-in.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database_fixture.hpp"
#include "ostrel/log.hpp"
#include "runtime/time.hpp"
#include "sync/coordinator.hpp"
#include "sync/iteration.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using testing::kOrdersSchema;

// ---- Scripted parts ----

struct Probe {
  std::atomic<int> requests{0};
  std::atomic<int> body_reads{0};
  std::atomic<int> bodies_closed{0};
  std::mutex lock;
  std::vector<std::string> posted;  // request bodies in arrival order
};

class ScriptedBody final : public HttpBodyStream {
 public:
  ScriptedBody(std::vector<std::string> chunks, std::shared_ptr<Probe> probe)
      : chunks_(std::move(chunks)), probe_(std::move(probe)) {}
  ~ScriptedBody() override { ++probe_->bodies_closed; }
  runtime::Task<std::optional<Result<http::Bytes>>> next() override {
    ++probe_->body_reads;
    if (next_ < chunks_.size()) {
      const std::string& chunk = chunks_[next_++];
      http::Bytes bytes(chunk.begin(), chunk.end());
      co_return Result<http::Bytes>(std::move(bytes));
    }
    co_await runtime::sleep(24h);  // the service keeps the stream open
    co_return std::nullopt;
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::shared_ptr<Probe> probe_;
};

struct ScriptedResponse {
  std::uint16_t status = 200;
  std::vector<std::string> chunks;
};

// Answers requests in order from its script; past its end, a 200 whose body never ends.
class ScriptedHttp final : public HttpClient {
 public:
  explicit ScriptedHttp(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}
  void script(std::vector<ScriptedResponse> responses) {
    std::lock_guard guard(lock_);
    script_.assign(responses.begin(), responses.end());
  }
  // The response to a request with exactly this body, whenever it comes.
  void script_for(std::string body, ScriptedResponse response) {
    std::lock_guard guard(lock_);
    by_body_.emplace(std::move(body), std::move(response));
  }
  runtime::Task<Result<HttpResponse>> send_request(HttpRequest request) const override {
    ScriptedResponse next;
    const std::string posted = request.body ? std::string(request.body->begin(), request.body->end()) : "";
    {
      std::lock_guard guard(lock_);
      if (auto found = by_body_.find(posted); found != by_body_.end()) {
        next = found->second;
      } else if (!script_.empty()) {
        next = std::move(script_.front());
        script_.pop_front();
      }
    }
    {
      std::lock_guard guard(probe_->lock);
      probe_->posted.push_back(posted);
    }
    ++probe_->requests;
    HttpResponse response;
    response.status = next.status;
    response.content_type = "application/x-ndjson";
    response.body = std::make_unique<ScriptedBody>(std::move(next.chunks), probe_);
    co_return response;
  }

 private:
  std::shared_ptr<Probe> probe_;
  mutable std::mutex lock_;
  mutable std::deque<ScriptedResponse> script_;
  std::map<std::string, ScriptedResponse> by_body_;
};

class ScriptedConnector final : public BackendConnector {
 public:
  runtime::Task<Result<SyncCredentials>> fetch_sync_credentials() override {
    ++calls;
    if (hang) {
      struct Watch {
        std::atomic<bool>* cancelled;
        ~Watch() { cancelled->store(true); }
      } watch{&cancelled};
      co_await runtime::sleep(24h);
    }
    if (failure) co_return std::unexpected(*failure);
    co_return SyncCredentials("https://sync.example.test/", "secret-token");
  }
  runtime::Task<Status> upload_data() override { co_return Status(); }

  std::atomic<int> calls{0};
  std::atomic<bool> hang{false};
  std::atomic<bool> cancelled{false};
  std::optional<OstrelError> failure;
};

// An ostrel_control of the test's own on one connection: every call is recorded, the answer is the
// test's (text, NULL, or an SQL error).
struct ControlCall {
  std::string op;
  int payload_type = SQLITE_NULL;
  std::string payload;
};
struct ControlAnswer {
  std::optional<std::string> text;
  bool error = false;
};
struct ScriptedControl {
  std::function<ControlAnswer(sqlite3*, const ControlCall&)> answer;
  std::mutex lock;
  std::vector<ControlCall> calls;

  void install(sqlite3* db) {
    ASSERT_EQ(sqlite3_create_function(
                  db, "ostrel_control", 2, SQLITE_UTF8, this,
                  [](sqlite3_context* ctx, int, sqlite3_value** argv) {
                    auto* self = static_cast<ScriptedControl*>(sqlite3_user_data(ctx));
                    ControlCall call;
                    call.op = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
                    call.payload_type = sqlite3_value_type(argv[1]);
                    if (call.payload_type != SQLITE_NULL) {
                      const void* bytes = call.payload_type == SQLITE_BLOB ? sqlite3_value_blob(argv[1])
                                                                          : sqlite3_value_text(argv[1]);
                      call.payload.assign(static_cast<const char*>(bytes), sqlite3_value_bytes(argv[1]));
                    }
                    {
                      std::lock_guard guard(self->lock);
                      self->calls.push_back(call);
                    }
                    ControlAnswer a = self->answer(sqlite3_context_db_handle(ctx), call);
                    if (a.error) {
                      sqlite3_result_error(ctx, "refused by the engine", -1);
                    } else if (a.text) {
                      sqlite3_result_text(ctx, a.text->data(), static_cast<int>(a.text->size()), SQLITE_TRANSIENT);
                    } else {
                      sqlite3_result_null(ctx);
                    }
                  },
                  nullptr, nullptr),
              SQLITE_OK);
  }
  std::vector<std::string> ops() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const ControlCall& c : calls) out.push_back(c.op);
    return out;
  }
};

struct LogCapture {
  LogCapture() {
    set_log_sink([this](const LogRecord& r) {
      std::lock_guard guard(lock);
      records.push_back({r.level, std::string(r.target), std::string(r.text)});
    });
  }
  ~LogCapture() { set_log_sink({}); }
  struct Entry {
    LogLevel level;
    std::string target;
    std::string text;
  };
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

class ControlTest : public testing::EngineFileTest {};

TEST_F(ControlTest, EachEventBindsItsOperationAndPayloadInATransactionOfItsOwn) {
  open_connection();
  ASSERT_TRUE(run_sql(db_.get(), "CREATE TABLE seen(op TEXT)"));
  ScriptedControl control;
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
    control.calls.clear();
    Result<std::vector<Instruction>> got = invoke_control(db_.get(), c.event);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, std::vector<Instruction>{CloseSyncStream{true}});
    ASSERT_EQ(control.calls.size(), 1u);
    EXPECT_EQ(control.calls[0].op, c.op);
    EXPECT_EQ(control.calls[0].payload_type, c.payload_type);
    EXPECT_EQ(control.calls[0].payload, c.payload);
    EXPECT_TRUE(sqlite3_get_autocommit(db_.get()));
  }
  EXPECT_EQ(testing::count_rows(db_.get(), "SELECT count(*) FROM seen"), static_cast<long long>(std::size(cases)));

  // Failures roll the event back: nothing of it stays, and the connection is out of its transaction.
  struct Failure {
    const char* name;
    ControlAnswer answer;
    std::string display;
  };
  const Failure failures[] = {
      {"NULL answer", {std::nullopt, false}, "invalid argument: Could not read ostrel_control instructions"},
      {"engine error", {std::nullopt, true}, OstrelError(RawSqlite{SQLITE_ERROR, ""}).display()},
      {"not instructions", {std::string("[{\"Nope\":{}}]"), false}, ""},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    answer = f.answer;
    Result<std::vector<Instruction>> got = invoke_control(db_.get(), SyncEvent(sync_event::Stop{}));
    ASSERT_FALSE(got);
    if (!f.display.empty()) {
      EXPECT_EQ(got.error().display(), f.display);
    } else {
      EXPECT_TRUE(std::holds_alternative<JsonConversion>(got.error().kind())) << got.error().display();
    }
    EXPECT_TRUE(sqlite3_get_autocommit(db_.get()));
    EXPECT_EQ(testing::count_rows(db_.get(), "SELECT count(*) FROM seen"), static_cast<long long>(std::size(cases)));
  }

  // An open transaction is not the iteration's to use: refused before the engine is called.
  ASSERT_TRUE(run_sql(db_.get(), "BEGIN"));
  control.calls.clear();
  Result<std::vector<Instruction>> inside = invoke_control(db_.get(), SyncEvent(sync_event::Stop{}));
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().display(), "invalid argument: Connection already in transaction");
  EXPECT_TRUE(control.calls.empty());
  ASSERT_TRUE(run_sql(db_.get(), "ROLLBACK"));
}

TEST_F(ControlTest, StartPayloadIsCompactInItsFixedOrderAndTheEngineReadsIt) {
  auto schema = std::make_shared<const Schema>(schema_from_json(kOrdersSchema));
  StartDownloadIteration none{json::Value(json::Object()), schema, true, {}};
  Result<std::string> empty = write_start_payload(none);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, std::string(R"({"parameters":{},"schema":)") + kOrdersSchema +
                        R"(,"include_defaults":true,"active_streams":[]})");

  StartDownloadIteration two{json::Value(json::Object()), schema, false,
                             {make_stream_key("orders", std::nullopt), make_stream_key("lines", R"({"store":"s\"1"})")}};
  Result<std::string> keyed = write_start_payload(two);
  ASSERT_TRUE(keyed);
  EXPECT_EQ(*keyed, std::string(R"({"parameters":{},"schema":)") + kOrdersSchema +
                        R"(,"include_defaults":false,"active_streams":[{"name":"orders","params":null},)"
                        R"({"name":"lines","params":{"store":"s\"1"}}]})");
  EXPECT_EQ(write_update_subscriptions_payload({}), "[]");

  // The engine takes it as its start and asks for a stream with its include_defaults.
  open_connection();
  ASSERT_TRUE(run_sql(db_.get(), "BEGIN; SELECT ostrel_init(); COMMIT"));
  Result<std::vector<Instruction>> answer = invoke_control(db_.get(), SyncEvent(sync_event::Start{two}));
  ASSERT_TRUE(answer) << answer.error().display();
  const EstablishSyncStream* establish = nullptr;
  for (const Instruction& i : *answer) {
    if (const auto* e = std::get_if<EstablishSyncStream>(&i)) establish = e;
  }
  ASSERT_NE(establish, nullptr);
  EXPECT_NE(establish->request.find(R"("streams":{"include_defaults":false)"), std::string::npos) << establish->request;
}

// ---- The iteration ----

class IterationTest : public testing::EngineFileTest {
 protected:
  void SetUp() override {
    EngineFileTest::SetUp();
    auto pool = open_connection_pool(path());
    ASSERT_TRUE(pool) << pool.error().display();
    database_.emplace(new_sync_database(SyncEnvironment(http_, *pool, runtime_timer()), schema_from_json(kOrdersSchema)));
    runtime::Receiver<UploadMessage> uploads = database_->coordinator()->install_upload_actor();
    upload_actor_ = runtime::AbortOnDrop<void>(runtime::spawn(count_uploads(std::move(uploads), this)));
  }
  void TearDown() override {
    upload_actor_ = runtime::AbortOnDrop<void>();
    database_.reset();
    EngineFileTest::TearDown();
  }

  static runtime::Task<void> count_uploads(runtime::Receiver<UploadMessage> commands, IterationTest* self) {
    while (std::optional<UploadMessage> message = co_await commands.receive()) {
      ++self->uploads_told_;
      if (self->on_upload_) co_await self->on_upload_();
      message->ack.complete();
    }
  }

  DatabaseState& state() { return *database_->state(); }

  // Initialises the database and puts the test's ostrel_control on the writer.
  void script_control(std::function<ControlAnswer(const ControlCall&)> answer) {
    ASSERT_TRUE(runtime::block_on(ensure_initialized(*database_)));
    control_.answer = [answer = std::move(answer)](sqlite3*, const ControlCall& call) { return answer(call); };
    ConnectionLease writer = runtime::block_on(lease_connection(state().environment.pool, true));
    control_.install(writer.connection());
  }

  runtime::JoinHandle<Result<bool>> start(std::shared_ptr<BackendConnector> connector) {
    auto [sender, receiver] = runtime::channel<SyncEvent>(1);
    SyncEvent first = sync_event::Start{
        StartDownloadIteration{json::Value(json::Object()), state().schema, true, registered_stream_keys(state().streams)}};
    EXPECT_TRUE(sender.try_send(std::move(first)));
    events_.emplace(std::move(sender));
    return runtime::spawn(sync_iteration(database_->state(), SyncOptions(0s, std::move(connector), true), std::move(receiver)));
  }

  static Result<bool> finish(runtime::JoinHandle<Result<bool>>& iteration) {
    runtime::Task<runtime::JoinResult<Result<bool>>> join = iteration.join();
    auto ended = runtime::block_on(runtime::with_timeout(std::move(join), 5s));
    if (!ended || !ended->has_value()) {
      ADD_FAILURE() << "the iteration did not end";
      return std::unexpected(ostrel_error_from_kind(ArgumentError{"did not end"}));
    }
    return std::move(**ended);
  }

  std::shared_ptr<Probe> probe_ = std::make_shared<Probe>();
  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>(probe_);
  std::shared_ptr<ScriptedConnector> connector_ = std::make_shared<ScriptedConnector>();
  std::optional<SyncDatabase> database_;
  ScriptedControl control_;
  std::optional<runtime::Sender<SyncEvent>> events_;
  std::atomic<int> uploads_told_{0};
  std::function<runtime::Task<void>()> on_upload_;
  runtime::AbortOnDrop<void> upload_actor_;
};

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
    EXPECT_TRUE(events_->try_send(SyncEvent(sync_event::Stop{})));
  };
  runtime::JoinHandle<Result<bool>> iteration = start(connector_);
  Result<bool> ended = finish(iteration);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_FALSE(*ended);
  EXPECT_EQ(control_.ops(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(probe_->bodies_closed.load(), 1);  // closed before the iteration reported its end

  // The trace names the events and instructions, never what a request or a line held.
  EXPECT_EQ(logs.with_prefix("Handling event ").size(), 2u);
  EXPECT_EQ(logs.with_prefix("Establishing sync stream with "),
            (std::vector<std::string>{"Establishing sync stream with a request of 14 bytes"}));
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
  const std::string answer = std::string("[") + R"({"LogLine":{"severity":"INFO","line":"closing"}},)" +
                             R"({"CloseSyncStream":{"hide_disconnect":true}},)" + kConnected + "]";
  script_control([&](const ControlCall&) -> ControlAnswer { return {answer}; });
  LogCapture logs;
  runtime::JoinHandle<Result<bool>> iteration = start(connector_);
  Result<bool> ended = finish(iteration);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_TRUE(*ended);
  EXPECT_FALSE(state().status.current()->core().connected);
  EXPECT_EQ(logs.with_prefix("closing").size(), 1u);  // the instruction before it was carried out
  EXPECT_EQ(connector_->calls.load(), 0);
}

TEST_F(IterationTest, EveryEstablishFetchesCredentialsAndOnlyTheLastStreamStays) {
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
  http_->script_for("\"b\"", ScriptedResponse{200, {"second\n"}});
  runtime::JoinHandle<Result<bool>> iteration = start(connector_);
  Result<bool> ended = finish(iteration);
  ASSERT_TRUE(ended) << ended.error().display();
  EXPECT_EQ(connector_->calls.load(), 2);
  EXPECT_EQ(uploads_told_.load(), 2);
  std::vector<std::string> lines;
  for (const ControlCall& c : control_.calls) {
    if (c.op == "line_text") lines.push_back(c.payload);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"second"});
}

TEST_F(IterationTest, A401PassesEstablishedFirstThenFailsWithoutAnEndCall) {
  http_->script({ScriptedResponse{401, {}}});
  LogCapture logs;
  ASSERT_TRUE(runtime::block_on(ensure_initialized(*database_)));
  runtime::JoinHandle<Result<bool>> iteration = start(connector_);
  Result<bool> ended = finish(iteration);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(std::holds_alternative<InvalidCredentials>(ended.error().kind())) << ended.error().display();
  EXPECT_EQ(connector_->calls.load(), 1);
  // The error item reached no ostrel_control call: the engine heard "start" and "established" only.
  EXPECT_EQ(logs.with_prefix("Handling event "),
            (std::vector<std::string>{"Handling event " + debug_string(SyncEvent(sync_event::Start{
                                          StartDownloadIteration{json::Value(json::Object()), state().schema, true, {}}})),
                                      "Handling event " + debug_string(SyncEvent(sync_event::ConnectionEstablished{}))}));
  // The engine heard of the connection and said so in the status.
  EXPECT_TRUE(state().status.current()->core().connected);
}

TEST_F(IterationTest, AHangingCredentialsRequestHoldsNoWriter) {
  connector_->hang = true;
  runtime::JoinHandle<Result<bool>> iteration = start(connector_);
  ASSERT_TRUE(testing::eventually([&] { return connector_->calls.load() == 1; }));

  runtime::Task<ConnectionLease> lease = lease_connection(state().environment.pool, true);
  std::optional<ConnectionLease> writer = runtime::block_on(runtime::with_timeout(std::move(lease), 50ms));
  ASSERT_TRUE(writer.has_value());
  {
    Result<TransactionGuard> tx = begin_transaction(writer->connection());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(run_sql(writer->connection(), "INSERT INTO orders(id, total) VALUES ('o1', 3)"));
    EXPECT_TRUE(commit_transaction(std::move(*tx)));
  }
  writer.reset();
  EXPECT_FALSE(iteration.is_finished());

  iteration.abort();
  runtime::Task<runtime::JoinResult<Result<bool>>> join = iteration.join();
  auto joined = runtime::block_on(runtime::with_timeout(std::move(join), 5s));
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->has_value());  // cancelled
  EXPECT_TRUE(connector_->cancelled.load());
}

}  // namespace
}  // namespace ostrel::client
