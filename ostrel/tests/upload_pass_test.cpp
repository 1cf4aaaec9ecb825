// The upload pass on a real database file, driven by the test: the connector is scripted (its
// uploads complete queued transactions through the queue's own API where a case needs that), the
// sync service is a scripted HTTP client, the retry delay goes through a recording timer, and the
// download actor is a stand-in that counts the CompletedUpload it is sent.
#include "sync/upload.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/try.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/log.hpp"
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
using testing::SeenRequest;

// The recording timer and the state's retry delay are both given this value, so a case that
// expects a sleep must store this delay first.
constexpr auto kPassRetryDelay = 3s;
// The checkpoint comes as a JSON string, while the target is stored and compared as the integer
// 42.
constexpr const char* kReply42 = R"({"data":{"write_checkpoint":"42"}})";
// Four chunks make exactly 1 MiB, so one byte more needs a fifth chunk.
constexpr std::size_t kChunk = 256 * 1024;

// The body is one chunk and then its end, which the body counter sees as two reads.
ScriptedResponse reply(std::string body) { return ScriptedResponse{200, {std::move(body)}, /*ends=*/true}; }

// Reports success while leaving the queue untouched, so the same entry is first in the queue when
// the pass looks again.
runtime::Task<Status> succeed_without_completing() { co_return Status(); }

// The parts hold a change stream, which cannot be assigned (as a oneshot's value must be), so a
// pass run as a sub-task hands back only the connector of the parts it returned.
runtime::Task<std::shared_ptr<BackendConnector>> pass_connector(UploadPassParts parts,
                                                                std::shared_ptr<DatabaseState> state) {
  UploadPassParts returned = co_await upload_iteration(std::move(parts), std::move(state));
  co_return returned.connector;
}

// Stands in for the download actor: acknowledges everything, counts CompletedUpload and runs
// `on_completed` (set before the pass) when one arrives.
struct DownloadStandIn {
  // Atomic because the actor's task raises it while the test reads it. The callback below has no
  // lock, which is why it must be in place before a pass starts.
  std::atomic<int> completed{0};
  std::function<void()> on_completed;
};

// Ends when the command channel yields nothing more. Messages of other kinds are acknowledged too,
// so no sender is left waiting on this actor.
runtime::Task<void> stand_in_actor(runtime::Receiver<DownloadMessage> commands, std::shared_ptr<DownloadStandIn> seen) {
  for (;;) {
    std::optional<DownloadMessage> message = co_await commands.receive();
    if (!message) co_return;
    if (std::holds_alternative<CompletedUpload>(message->command)) {
      // The callback runs before the count rises, so once a test sees the new count, whatever the
      // callback recorded is complete.
      if (seen->on_completed) seen->on_completed();
      ++seen->completed;
    }
    // Acknowledging comes last: a sender that waits for it finds the callback done and the count
    // already raised.
    message->ack.complete();
  }
}

// Holds its own copy of the text, so a record can be examined long after the log call that made it
// has returned.
struct Record {
  LogLevel level;
  std::string text;
};

class UploadPassTest : public test_support::DatabaseTest {
 protected:
  // The order matters: the pool is needed to build the database, which is initialised before the
  // actor is installed and the test's own connection opened. The log sink comes last, so nothing
  // logged during set-up counts against a case that expects no records.
  void SetUp() override {
    DatabaseTest::SetUp();
    auto pool = open_connection_pool(path());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    database_.emplace(
        new_sync_database(SyncEnvironment(http_, *pool, timer_), schema_from_json(test_support::kOrdersSchema)));
    Status initialised = runtime::block_on(ensure_initialized(database()));
    ASSERT_TRUE(initialised) << initialised.error().display();
    runtime::spawn(stand_in_actor(database().coordinator()->install_download_actor(), download_)).detach();
    open_connection();
    // Keeps just the upload pass's records. The sink captures the fixture and may be called from a
    // runtime thread, hence the lock here and the removal of the sink at tear-down.
    set_log_sink([this](const LogRecord& r) {
      if (r.target != kUploadTarget) return;
      std::lock_guard guard(log_lock_);
      records_.push_back(Record{r.level, std::string(r.text)});
    });
  }
  // The sink goes first because it refers to this fixture. The token check then covers what was
  // recorded since the last clear_records(), so in a test with several cases that is the last
  // case.
  void TearDown() override {
    set_log_sink({});
    for (const Record& r : records()) EXPECT_EQ(r.text.find("secret-token"), std::string::npos) << r.text;
    // The upload callbacks capture the fixture and, in some tests, locals that are gone by now, so
    // the callback is dropped before the base class tears the database down.
    connector_->upload = nullptr;
    DatabaseTest::TearDown();
  }

  // Runs a pass to its end; false when it does not end in time.
  bool run_pass() {
    // A new change stream is opened for each pass, before the pass starts, and is moved into it
    // with the connector.
    UploadPassParts parts{connector_, watch_table_updates(database())};
    runtime::Task<std::shared_ptr<BackendConnector>> pass = pass_connector(std::move(parts), database().state());
    // The limit turns a pass that never ends into a failed assertion instead of a test run that
    // hangs.
    std::optional<std::shared_ptr<BackendConnector>> ended =
        runtime::block_on(runtime::with_timeout(std::move(pass), 10s));
    if (!ended) return false;
    EXPECT_EQ(*ended, connector_);  // the parts come back to the actor
    return true;
  }

  // A failed assertion here returns from this helper alone: the test is marked as failed, but its
  // next line still runs.
  void sql(const std::string& text) {
    Status done = run_sql(db_.get(), text);
    ASSERT_TRUE(done) << text << ": " << done.error().display();
  }
  void store_target(std::int64_t value) {
    sql("INSERT OR REPLACE INTO ot_kv(key, value) VALUES ('target_checkpoint_request_id', " + std::to_string(value) +
        ")");
  }
  // Gives nothing both when no row exists and when the statement cannot be prepared. It reads
  // through the test's own connection, so it sees what the pass has committed.
  std::optional<std::int64_t> stored_target() {
    auto stmt = prepare_statement(db_.get(), "SELECT value FROM ot_kv WHERE key = 'target_checkpoint_request_id'");
    if (!stmt || sqlite3_step(stmt->get()) != SQLITE_ROW) return std::nullopt;
    return sqlite3_column_int64(stmt->get(), 0);
  }
  // An empty queue whose sequence is 1, and the pending target: what a completed upload leaves.
  void pending_with_sequence() {
    // Clearing sqlite_sequence restarts the automatic ids, so the inserted entry gets id 1.
    // Deleting the entry leaves the sequence at 1, which is how the queue can be empty and yet
    // known to have been written. It also removes whatever an earlier case left queued.
    sql("DELETE FROM ot_crud; DELETE FROM sqlite_sequence;"
        "INSERT INTO ot_crud(data) VALUES ('{\"op\":\"PUT\",\"type\":\"orders\",\"id\":\"x\"}');"
        "DELETE FROM ot_crud;");
    store_target(kPendingTarget);
  }

  std::vector<Record> records() {
    std::lock_guard guard(log_lock_);
    return records_;
  }
  // Keeps the order in which the records were logged, which the tests compare as well as the
  // texts.
  std::vector<std::string> texts(LogLevel level) {
    std::vector<std::string> out;
    for (const Record& r : records()) {
      if (r.level == level) out.push_back(r.text);
    }
    return out;
  }
  void clear_records() {
    std::lock_guard guard(log_lock_);
    records_.clear();
  }
  // The result refers into the snapshot kept in the member, so it holds until the next call
  // replaces that snapshot. Tests that look at download_error() afterwards read the same moment's
  // status.
  const UploadState& upload_state() {
    snapshot_ = current_sync_status(database());
    return snapshot_->upload_state();
  }
  // Copies the list under the probe's lock, since requests are recorded while a pass runs.
  std::vector<SeenRequest> seen() {
    std::lock_guard guard(http_->probe().lock);
    return http_->probe().seen;
  }

  std::shared_ptr<ScriptedHttp> http_ = std::make_shared<ScriptedHttp>();
  std::shared_ptr<RecordingTimer> timer_ = std::make_shared<RecordingTimer>(kPassRetryDelay);
  std::shared_ptr<ScriptedConnector> connector_ = std::make_shared<ScriptedConnector>();
  std::shared_ptr<DownloadStandIn> download_ = std::make_shared<DownloadStandIn>();
  SyncStatusSnapshot snapshot_;
  std::mutex log_lock_;
  std::vector<Record> records_;
};

// A request needs both the pending target and a sequence for ot_crud. The cases lack, in turn, any
// target, a pending one (7 is already confirmed) and the sequence, so each pass ends without a
// request.
TEST_F(UploadPassTest, AnEmptyQueueAsksTheServiceOnlyForAPendingTargetWithASequence) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> target;  // none: no target stored
  };
  const Case cases[] = {
      {"no target", std::nullopt},
      {"a confirmed target", 7},
      {"the pending target, ot_crud never written", kPendingTarget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the target of the case before, which the case without one would otherwise inherit.
    sql("DELETE FROM ot_kv WHERE key = 'target_checkpoint_request_id'");
    if (c.target) store_target(*c.target);
    const int completed = download_->completed.load();
    ASSERT_TRUE(run_pass());
    // The download actor is told even when there was nothing to upload or ask for.
    EXPECT_EQ(download_->completed.load(), completed + 1);
    EXPECT_EQ(stored_target(), c.target);
  }
  // These totals cover all three passes, since nothing resets the counters between cases.
  EXPECT_EQ(http_->probe().requests.load(), 0);
  EXPECT_EQ(connector_->calls.load(), 0);
  EXPECT_EQ(connector_->uploads.load(), 0);
  EXPECT_EQ(timer_->sleeps.load(), 0);
  EXPECT_TRUE(std::holds_alternative<UploadIdle>(upload_state()));
  EXPECT_TRUE(records().empty());
}

TEST_F(UploadPassTest, AnUploadedQueueTakesTheWriteCheckpointAsItsTarget) {
  // The client id in the URL is percent-encoded as a query is.
  sql("INSERT OR REPLACE INTO ot_kv(key, value) VALUES ('client_id', 'till 7#<\xC3\xA9>''&=%')");
  sql("INSERT INTO orders(id, total) VALUES ('o1', 120)");
  // The insert above is one transaction, so completing the first one empties the queue and lets
  // the pass go on to the write checkpoint.
  connector_->upload = [this] { return complete_first(database()); };
  http_->script({reply(kReply42)});
  std::optional<std::int64_t> target_at_completion;
  // Reads the target at the moment the actor gets its message. This shows that 42 was stored
  // before CompletedUpload was sent, which a check after the pass could not tell.
  download_->on_completed = [&] { target_at_completion = stored_target(); };

  ASSERT_TRUE(run_pass());
  EXPECT_EQ(connector_->uploads.load(), 1);
  EXPECT_EQ(connector_->calls.load(), 1);
  EXPECT_EQ(download_->completed.load(), 1);
  EXPECT_EQ(target_at_completion, 42);
  EXPECT_EQ(test_support::count_rows(db_.get(), "SELECT count(*) FROM ot_crud"), 0);
  const std::vector<SeenRequest> requests = seen();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The quote is doubled in the SQL literal but is a single character in the id, so it appears as
  // one %27. The two UTF-8 bytes C3 A9 are each encoded separately.
  EXPECT_EQ(requests[0].url,
            "https://sync.example.test/write-checkpoint2.json?client_id=till%207%23%3C%C3%A9%3E%27&=%");
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"Authorization", "Token secret-token"}, {"Accept", "application/json"}};
  EXPECT_EQ(requests[0].headers, headers);
  EXPECT_FALSE(requests[0].has_body);
  EXPECT_EQ(texts(LogLevel::kInfo), std::vector<std::string>{"Updating target to checkpoint 42"});
  EXPECT_TRUE(std::holds_alternative<Uploading>(upload_state()));  // the actor clears it
  EXPECT_TRUE(pool_->writer_is_free());
}

// The checkpoint may become the target only if the queue is empty and its sequence is the one seen
// before the request. The first case breaks the first condition. The second leaves the queue empty
// but moves the sequence from 1 to 2, and the third removes the sequence altogether.
TEST_F(UploadPassTest, AQueueWrittenDuringTheRequestKeepsTheTargetPending) {
  struct Case {
    const char* name;
    const char* during_request;
    LogLevel level;
    const char* record;
  };
  const Case cases[] = {
      {"a local write committed", "INSERT INTO orders(id, total) VALUES ('o2', 5)", LogLevel::kWarning,
       "ot_crud is not empty, won't advance target"},
      {"an entry added and removed",
       "INSERT INTO ot_crud(data) VALUES ('{\"op\":\"PUT\",\"type\":\"orders\",\"id\":\"y\"}'); DELETE FROM ot_crud",
       LogLevel::kDebug, "Sequence on ot_crud changed while fetching checkpoint. From 1 to 2"},
      {"the sequence row gone", "DELETE FROM sqlite_sequence WHERE name = 'ot_crud'", LogLevel::kDebug,
       "Sequence on ot_crud changed while fetching checkpoint. From 1 to none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back an empty queue, sequence 1 and the pending target, as the first case leaves an
    // order queued and the others change the sequence.
    pending_with_sequence();
    clear_records();
    http_->script({reply(kReply42)});
    // The pass holds no lease during the request, so the test's own connection can write.
    http_->on_send = [&] { sql(c.during_request); };
    const int completed = download_->completed.load();
    ASSERT_TRUE(run_pass());
    // The callback refers to this iteration's case, so it must not outlive it.
    http_->on_send = nullptr;
    // The reply's 42 is discarded. Storing it would let the target pass for confirmed while a
    // newer write is not covered by it.
    EXPECT_EQ(stored_target(), kPendingTarget);
    EXPECT_EQ(download_->completed.load(), completed + 1);
    EXPECT_EQ(texts(c.level), std::vector<std::string>{c.record});
    EXPECT_TRUE(pool_->writer_is_free());
  }
  EXPECT_EQ(http_->probe().requests.load(), 3);
  // A queue that changed is no failure: the pass ends normally and nothing is retried.
  EXPECT_EQ(timer_->sleeps.load(), 0);
}

// One run of the pass covers both attempts: the refusal, the wait and the accepted reply. The
// order of the cases matters, because a stored retry delay stays in the state and the first case
// needs none to have been stored.
TEST_F(UploadPassTest, AFailedRequestIsRetriedWithFreshCredentials) {
  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> retry_delay;  // none: none stored (so far)
    std::uint16_t status;
    const char* display;
    int sleeps;  // with no delay a failed attempt waits one yield, not the timer
  };
  const Case cases[] = {
      {"500 with no retry delay stored", std::nullopt, 500, "Unexpected HTTP status code from Ostrel service: 500", 0},
      {"503 with a zero retry delay", 0ns, 503, "Unexpected HTTP status code from Ostrel service: 503", 0},
      {"401 after a connect with a delay", kPassRetryDelay, 401,
       "The Ostrel service did not accept credentials returned by connector", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pending_with_sequence();
    clear_records();
    if (c.retry_delay) state().set_retry_delay(*c.retry_delay);
    http_->script({ScriptedResponse{c.status, {"a refusal's body"}, true}, reply(kReply42)});
    // The counters run on through all the cases, so each case compares against their values at its
    // start.
    const int calls = connector_->calls.load(), sleeps = timer_->sleeps.load(), reads = http_->probe().body_reads;
    std::vector<int> sleeps_at_request;  // the second request comes after the retry delay
    http_->on_send = [&] { sleeps_at_request.push_back(timer_->sleeps.load() - sleeps); };
    ASSERT_TRUE(run_pass());
    http_->on_send = nullptr;
    // In the 401 case this is {0, 1}: no sleep before the first request, one before the second.
    // The other cases give {0, 0}.
    EXPECT_EQ(sleeps_at_request, (std::vector<int>{0, c.sleeps}));
    // One credentials call per attempt, so the refused credentials are not used again.
    EXPECT_EQ(connector_->calls.load() - calls, 2);
    EXPECT_EQ(timer_->sleeps.load() - sleeps, c.sleeps);
    EXPECT_EQ(http_->probe().body_reads - reads, 2);  // the reply's chunk and its end: the refusal is not read
    EXPECT_EQ(stored_target(), 42);
    EXPECT_EQ(texts(LogLevel::kInfo),
              (std::vector<std::string>{std::string("CRUD uploads failed, will retry, ") + c.display,
                                        "Updating target to checkpoint 42"}));
    const auto* failed = std::get_if<UploadFailed>(&upload_state());
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error.display(), c.display);
    EXPECT_FALSE(snapshot_->download_error().has_value());
  }
}

TEST_F(UploadPassTest, FailingCredentialsAreAnUploadErrorAndTheWaitingPassCanBeDropped) {
  state().set_retry_delay(kPassRetryDelay);
  pending_with_sequence();
  connector_->failure = ostrel_error_from_kind(IO{{"no network", "NoNetwork"}});
  // The gated timer keeps the retry delay from ending, so the pass is certain to be waiting there
  // when it is aborted.
  timer_->gated = true;
  UploadPassParts parts{connector_, watch_table_updates(database())};
  // Spawned instead of run through run_pass(), because the test must act while the pass is still
  // waiting.
  runtime::JoinHandle<std::shared_ptr<BackendConnector>> pass =
      runtime::spawn(pass_connector(std::move(parts), database().state()));
  // The sleep starts after the failure has been published and logged, so once it is counted the
  // status can be read without a race.
  ASSERT_TRUE(test_support::eventually([&] { return timer_->sleeps.load() == 1; }));
  const auto* failed = std::get_if<UploadFailed>(&upload_state());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error.display(), "IO error: no network");
  EXPECT_FALSE(snapshot_->download_error().has_value());
  EXPECT_EQ(http_->probe().requests.load(), 0);

  pass.abort();
  runtime::Task<runtime::JoinResult<std::shared_ptr<BackendConnector>>> join = pass.join();
  auto joined = runtime::block_on(runtime::with_timeout(std::move(join), 5s));
  // Two layers of result: the outer one says that the join ended within five seconds, the inner
  // one whether the pass delivered a value.
  ASSERT_TRUE(joined.has_value());
  EXPECT_FALSE(joined->has_value());  // cancelled in the retry delay
  EXPECT_EQ(timer_->cancelled.load(), 1);
  // An aborted pass has not finished its work, so the actor must not hear of a completed upload.
  EXPECT_EQ(download_->completed.load(), 0);
  EXPECT_EQ(texts(LogLevel::kInfo), std::vector<std::string>{"CRUD uploads failed, will retry, IO error: no network"});
}

// The first call succeeds but leaves o1 queued. Finding o1 at the front again, the pass warns and
// treats it as a failure, sleeps once and calls again. The second call completes it and 42 becomes
// the target.
TEST_F(UploadPassTest, ASuccessThatCompletesNothingDelaysTheNextCall) {
  state().set_retry_delay(kPassRetryDelay);
  sql("INSERT INTO orders(id, total) VALUES ('o1', 120)");
  connector_->upload = [this] {
    // The connector counts a call before running this callback, so the count is 1 during the first
    // call.
    return connector_->uploads.load() == 1 ? succeed_without_completing() : complete_first(database());
  };
  http_->script({reply(kReply42)});
  ASSERT_TRUE(run_pass());
  EXPECT_EQ(connector_->uploads.load(), 2);
  EXPECT_EQ(timer_->sleeps.load(), 1);
  EXPECT_EQ(stored_target(), 42);

  const std::string warning =
      "\nPotentially previously uploaded CRUD entries are still present in the upload queue.\n"
      "Make sure to handle uploads and complete CRUD transactions or batches by calling and awaiting their\n"
      "`complete()` method.\n"
      "The next upload iteration will be delayed.";
  // Pins the length of the expected text, so an accidental change to its lines or breaks is
  // noticed here.
  ASSERT_EQ(warning.size(), 248u);
  const std::vector<std::string> info = {
      "CRUD uploads failed, will retry, invalid argument: Delaying due to previously encountered CRUD item.",
      "Updating target to checkpoint 42"};
  EXPECT_EQ(texts(LogLevel::kWarning), std::vector<std::string>{warning});
  EXPECT_EQ(texts(LogLevel::kInfo), info);
  // The warning comes before the failure it explains.
  const std::vector<Record> all = records();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0].text, warning);
  EXPECT_EQ(all[1].text, info[0]);
  // Unlike a retry with an empty queue, the second upload call replaced the failure with
  // Uploading.
  EXPECT_TRUE(std::holds_alternative<Uploading>(upload_state()));
}

// A call that gets no answer (a request with no head, a reply whose body stops midway) is given up
// at the time limit, cancelled, and made again after the retry delay; it held every later change
// back for as long as the connection stayed open.
TEST_F(UploadPassTest, ACallWithNoAnswerIsGivenUpAtTheTimeLimitAndMadeAgain) {
  struct Case {
    const char* name;
    bool queued;  // an order waits in the queue, else only the pending target
    std::function<void()> arrange;
    const char* display;
  };
  std::atomic<int> hung{0};
  const Case cases[] = {
      {"the connector's upload never returns", true,
       [&] {
         connector_->upload = [&]() -> runtime::Task<Status> {
           // The inner coroutine takes the counter as a parameter and captures nothing. Its lambda
           // object is a temporary that is gone once the call returns, so captures would dangle
           // when the coroutine resumes.
           if (connector_->uploads.load() == 1)
             return [](std::atomic<int>& cancelled) -> runtime::Task<Status> {
               co_await testing::wait_until_cancelled(cancelled);
               co_return Status();
             }(hung);
           return complete_first(database());
         };
         http_->script({reply(kReply42)});
       },
       "Error in upload_data: no answer within 300 ms"},
      {"the credentials for the write checkpoint never come", false,
       [&] {
         // Hangs one credentials call, so the retry gets its credentials and takes the scripted
         // reply.
         connector_->hang_once = true;
         http_->script({reply(kReply42)});
       },
       "HTTP error: no write checkpoint within 300 ms"},
      {"the write checkpoint's reply stops midway", false,
       [&] {
         // The first response delivers part of the JSON and never signals its end, so the time
         // limit has to cover reading the body as well as waiting for the head.
         http_->script({ScriptedResponse{200, {R"({"data":{"write_chec)"}, false}, reply(kReply42)});
       },
       "HTTP error: no write checkpoint within 300 ms"},
  };
  state().set_retry_delay(kPassRetryDelay);
  state().set_upload_time_limit(300ms);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The callback hangs when this count is 1, so it has to start from zero in each case.
    connector_->uploads = 0;
    connector_->upload = nullptr;
    clear_records();
    if (c.queued) {
      sql("INSERT INTO orders(id, total) VALUES ('o-" + std::to_string(connector_->calls.load()) + "', 120)");
    } else {
      pending_with_sequence();
    }
    c.arrange();
    const int sleeps = timer_->sleeps.load();
    // The time limit runs on the real clock, while the retry delay goes through the recording
    // timer. The elapsed time therefore shows that the call was not given up early.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_pass()) << "the pass waited for an answer that never came";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(timer_->sleeps.load() - sleeps, 1);
    EXPECT_EQ(stored_target(), 42);
    EXPECT_EQ(test_support::count_rows(db_.get(), "SELECT count(*) FROM ot_crud"), 0);
    ASSERT_FALSE(texts(LogLevel::kInfo).empty());
    EXPECT_EQ(texts(LogLevel::kInfo).front(), std::string("CRUD uploads failed, will retry, ") + c.display);
  }
  EXPECT_EQ(hung.load(), 1) << "the hanging upload was cancelled";
  EXPECT_EQ(connector_->cancelled.load(), 1) << "the hanging credentials were cancelled";
}

// Holds the pool's writer, as a long download apply does, for `d` from when it has it.
runtime::Task<void> hold_writer(std::shared_ptr<ConnectionPool> pool, std::chrono::milliseconds d,
                                std::atomic<bool>& taken) {
  ConnectionLease lease = co_await lease_connection(std::move(pool), /*write=*/true);
  // Set once the lease is held, so a test that waits for it knows the pass will find the writer
  // taken.
  taken = true;
  // The lease is a local of this coroutine, so the writer is released when the sleep ends.
  co_await runtime::sleep(d);
}

// The time limit counts the back end's part, not the waits for a writer that a download apply holds
// for longer than the limit: given up there, an upload whose posts succeeded would post them again.
// It counts again once the writer is had.
TEST_F(UploadPassTest, TheTimeLimitStandsStillWhileTheWriterIsAwaited) {
  constexpr auto kLimit = 300ms;
  // Well above the limit: a clock that kept running during the wait would give up at 300 ms, long
  // before the writer is free at 800 ms.
  constexpr auto kHold = 800ms;
  struct Case {
    const char* name;
    bool queued;  // an order waits in the queue, else only the pending target
    bool hangs;   // the connector's upload hangs once it has completed the order
  };
  const Case cases[] = {
      {"the connector's completion", true, false},
      {"the write checkpoint's target", false, false},
      {"a completion, then no answer", true, true},
  };
  std::atomic<int> hung{0};
  state().set_retry_delay(kPassRetryDelay);
  state().set_upload_time_limit(kLimit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connector_->uploads = 0;
    connector_->upload = [&, hangs = c.hangs]() -> runtime::Task<Status> {
      // The database, the flag and the counter are passed as parameters, so they live in the
      // coroutine's own frame and not in a temporary lambda.
      return [](SyncDatabase database, bool hang, std::atomic<int>& cancelled) -> runtime::Task<Status> {
        runtime::Task<Status> completing = complete_first(std::move(database));
        QUORVEL_CO_TRY(co_await std::move(completing));
        // Hangs after the order is complete, when the writer is no longer awaited, so the limit
        // counts again and ends the call.
        if (hang) co_await testing::wait_until_cancelled(cancelled);
        co_return Status();
      }(database(), hangs, hung);
    };
    http_->script({reply(kReply42)});
    clear_records();
    if (c.queued) {
      // The credentials count makes the ids distinct: each pass asks at least once, so the queued
      // cases here insert w-0 and then w-2.
      sql("INSERT INTO orders(id, total) VALUES ('w-" + std::to_string(connector_->calls.load()) + "', 120)");
    } else {
      pending_with_sequence();
    }
    const int sleeps = timer_->sleeps.load();
    // Taken before the holder starts, so its full 800 ms lie inside the measured time.
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> taken{false};
    runtime::JoinHandle<void> holder = runtime::spawn(hold_writer(pool_, kHold, taken));
    ASSERT_TRUE(test_support::eventually([&] { return taken.load(); }));
    ASSERT_TRUE(run_pass());
    EXPECT_GE(std::chrono::steady_clock::now() - started, kHold) << "the pass did not wait for the writer";
    // The holder refers to `taken`, a local of this iteration, so it must end before the iteration
    // does.
    ASSERT_TRUE(runtime::block_on(holder.join()));
    // Also one in the hanging case: the order was already completed, so the retry finds an empty
    // queue and goes straight to the write checkpoint without uploading again.
    EXPECT_EQ(connector_->uploads.load(), c.queued ? 1 : 0);
    EXPECT_EQ(stored_target(), 42);
    EXPECT_EQ(test_support::count_rows(db_.get(), "SELECT count(*) FROM ot_crud"), 0);
    EXPECT_EQ(timer_->sleeps.load() - sleeps, c.hangs ? 1 : 0);
    const std::vector<std::string> info = texts(LogLevel::kInfo);
    ASSERT_FALSE(info.empty());
    // In the hanging case the failure is logged first, and the target is updated after the retry.
    EXPECT_EQ(info.front(), c.hangs ? "CRUD uploads failed, will retry, Error in upload_data: no answer within 300 ms"
                                    : "Updating target to checkpoint 42");
  }
  EXPECT_EQ(hung.load(), 1) << "the upload that hung after its completion was cancelled";
}

TEST_F(UploadPassTest, AReplyIsReadUpToOneMebibyte) {
  // The reply padded with spaces inside its object to `size` bytes, cut into chunks of kChunk.
  const auto padded = [](std::size_t size) {
    std::string text = R"({"data":{"write_checkpoint":"42"})";
    // One byte is kept back for the closing brace. The text so far is 33 bytes, so 1,048,576 bytes
    // need 1,048,542 spaces. A size below 34 would make the unsigned subtraction wrap.
    text.append(size - text.size() - 1, ' ');
    text += '}';
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < text.size(); at += kChunk) chunks.push_back(text.substr(at, kChunk));
    return chunks;
  };
  const std::size_t mib = kMaxWriteCheckpointReply;
  state().set_retry_delay(kPassRetryDelay);
  struct Case {
    const char* name;
    ScriptedResponse response;
    bool refused;
    // An accepted 1 MiB takes four chunks and the end, five reads. A declared length that is too
    // large is refused with no read, however short the actual body. The growing bodies are refused
    // at the fifth chunk, whether it holds 256 KiB or one byte.
    int reads;  // of this response's body
  };
  const Case cases[] = {
      {"exactly 1 MiB, declared", ScriptedResponse{200, padded(mib), true, mib}, false, 5},
      {"exactly 1 MiB, undeclared", ScriptedResponse{200, padded(mib), true}, false, 5},
      {"a declared length of 2,000,000", ScriptedResponse{200, {kReply42}, true, 2'000'000}, true, 0},
      {"a body growing past 1 MiB", ScriptedResponse{200, padded(2 * mib), true}, true, 5},
      {"one byte past 1 MiB", ScriptedResponse{200, padded(mib + 1), true}, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pending_with_sequence();
    clear_records();
    http_->script({c.response, reply(kReply42)});
    const int reads = http_->probe().body_reads, sleeps = timer_->sleeps.load();
    ASSERT_TRUE(run_pass());
    // A refused reply is followed by a retry whose short reply adds two reads, its chunk and its
    // end.
    EXPECT_EQ(http_->probe().body_reads - reads, c.reads + (c.refused ? 2 : 0));
    EXPECT_EQ(timer_->sleeps.load() - sleeps, c.refused ? 1 : 0);
    EXPECT_EQ(stored_target(), 42);
    std::vector<std::string> info = {"Updating target to checkpoint 42"};
    if (c.refused) {
      info.insert(info.begin(),
                  "CRUD uploads failed, will retry, Error decoding stream from sync service: "
                  "write-checkpoint reply larger than 1 MiB");
    }
    EXPECT_EQ(texts(LogLevel::kInfo), info);
  }
}

}  // namespace
}  // namespace ostrel::client
