// The upload side against the development back end over real HTTP: local writes through the
// generated tables' views posted to its CRUD route by the test connector, the write checkpoint
// that becomes the local target, the checkpoint that carries it, and the failures of the
// write-checkpoint request as the upload status shows them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "ostrel/status.hpp"
#include "runtime/task.hpp"
#include "sync/upload.hpp"
#include "sync_service_fault_support.hpp"
#include "test_support/eventually.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;

constexpr auto kServiceRetryDelay = 300ms;
constexpr std::string_view kWriteCheckpointPath = "/write-checkpoint2.json";

// Every upload and download error the status showed, in order. They are taken from each snapshot as
// the store installs it: an upload error lasts only until the next change of the status, and the
// stream's next line may come a moment after it, before a watcher of the status has looked.
struct ErrorRecord {
  std::mutex lock;
  std::vector<std::string> upload;
  std::vector<std::string> download;

  void note(const SyncStatusData& status) {
    std::lock_guard guard(lock);
    if (const auto* failed = std::get_if<UploadFailed>(&status.upload_state()))
      upload.push_back(failed->error.display());
    if (status.download_error()) download.push_back(status.download_error()->display());
  }
};

runtime::Task<Result<std::string>> get_body(std::shared_ptr<HttpClient> http, std::string url, std::string token) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", "Token " + token);
  HttpRequest request(std::string("GET"), std::move(url), std::move(headers));
  runtime::Task<Result<HttpResponse>> sent = http->send_request(std::move(request));
  QUORVEL_CO_TRY_ASSIGN(HttpResponse response, co_await std::move(sent));
  std::string body;
  while (response.body) {
    std::optional<Result<http::Bytes>> item = co_await response.body->next();
    if (!item) break;
    if (!*item) co_return std::unexpected(item->error());
    body.append((*item)->begin(), (*item)->end());
  }
  co_return body;
}

class SyncUploadServiceTest : public testing::SyncServiceChildTest {
 protected:
  void SetUp() override {
    SyncServiceChildTest::SetUp();
    if (!runs_here()) return;
    ASSERT_NO_FATAL_FAILURE(start_backend({.seed = "demo"}));
    generate(R"({"ops":400,"buckets":2,"tables":2})");
    open_generated(true);
    connector_->set_database(database());
    errors_ = std::make_shared<ErrorRecord>();
    state().status.observe_for_testing([errors = errors_](const SyncStatusData& status) { errors->note(status); });
  }
  void TearDown() override {
    if (errors_) state().status.observe_for_testing(nullptr);
    SyncServiceChildTest::TearDown();
  }
  // Only the tests that measure the process's memory run again in a child.
  virtual bool runs_here() { return true; }

  // Connected, with the data set's first checkpoint applied.
  void connect_synced() {
    connect_now(kServiceRetryDelay);
    ASSERT_TRUE(wait_for_rows("t0", 200));
    ASSERT_TRUE(wait_for_rows("t1", 200));
  }

  // The first column of `sql`'s first row on a reader, "" for none.
  std::string local(const std::string& sql) {
    std::vector<std::string> rows = local_rows(sql);
    return rows.empty() ? "" : rows.front();
  }
  long long queued() { return std::stoll(local("SELECT count(*) FROM ot_crud")); }

  // The stored target, read inside a transaction that is rolled back as the upload pass reads it.
  std::optional<std::int64_t> target() {
    Result<ConnectionLease> reader = runtime::block_on(acquire_connection(database(), false));
    EXPECT_TRUE(reader) << reader.error().display();
    if (!reader) return std::nullopt;
    Result<TransactionGuard> transaction = begin_transaction(reader->connection());
    EXPECT_TRUE(transaction) << transaction.error().display();
    if (!transaction) return std::nullopt;
    Result<std::optional<std::int64_t>> value = update_target_checkpoint(reader->connection(), std::nullopt);
    EXPECT_TRUE(value) << value.error().display();
    transaction->rollback_if_open();
    return value ? *value : std::nullopt;
  }
  // A target that the service gave: neither none nor the pending one.
  bool wait_for_settled_target(std::chrono::milliseconds limit = 15s) {
    return test_support::eventually(
        [&] {
          std::optional<std::int64_t> now = target();
          return now && *now != kPendingTarget && queued() == 0;
        },
        limit, test_support::kBackendPoll);
  }

  // The write checkpoint the service issues next, less one: the last it issued to anybody.
  std::int64_t last_issued_write_checkpoint() {
    Result<SyncCredentials> credentials = runtime::block_on(connector_->fetch_sync_credentials());
    EXPECT_TRUE(credentials) << credentials.error().display();
    if (!credentials) return -1;
    Result<std::string> body = runtime::block_on(
        get_body(state().environment.http, backend_->sync_url() + "/write-checkpoint2.json?client_id=probe",
                 credentials->token));
    EXPECT_TRUE(body) << body.error().display();
    if (!body) return -1;
    json::Result<json::Value> reply = json::parse_value(*body);
    EXPECT_TRUE(reply) << *body;
    if (!reply) return -1;
    const json::Value* data = reply->object().find("data");
    const json::Value* n = data ? data->object().find("write_checkpoint") : nullptr;
    EXPECT_TRUE(n && n->kind() == json::ValueKind::kString) << *body;
    return n && n->kind() == json::ValueKind::kString ? std::stoll(n->string()) - 1 : -1;
  }

  // The request log's entries on `server` whose path starts with `path`, after `after`.
  std::vector<json::Value> requests(std::string_view server, std::string_view path, std::int64_t after = 0) {
    json::Value reply =
        control("GET", "/log?server=" + std::string(server) + "&type=request&after=" + std::to_string(after));
    std::vector<json::Value> out;
    const json::Value* entries = reply.kind() == json::ValueKind::kObject ? reply.object().find("entries") : nullptr;
    if (!entries || entries->kind() != json::ValueKind::kArray) return out;
    for (const json::Value& entry : entries->array()) {
      const json::Value* p = entry.object().find("path");
      if (p && p->kind() == json::ValueKind::kString && p->string().starts_with(path)) out.push_back(entry);
    }
    return out;
  }
  std::vector<json::Value> checkpoint_requests(std::int64_t after = 0) {
    return requests("sync", kWriteCheckpointPath, after);
  }
  static std::int64_t field(const json::Value& entry, std::string_view name) {
    const json::Value* value = entry.object().find(name);
    return value ? json::get_int<std::int64_t>(*value).value_or(-1) : -1;
  }

  std::vector<std::string> upload_errors() {
    std::lock_guard guard(errors_->lock);
    return errors_->upload;
  }
  std::vector<std::string> download_errors() {
    std::lock_guard guard(errors_->lock);
    return errors_->download;
  }
  bool wait_for_upload_error(std::string_view display, std::chrono::milliseconds limit = 15s) {
    return test_support::eventually(
        [&] {
          for (const std::string& seen : upload_errors()) {
            if (seen == display) return true;
          }
          return false;
        },
        limit, test_support::kBackendPoll);
  }

  std::shared_ptr<ErrorRecord> errors_;
};

// The service's version is made to differ from the local one after the upload: the local row
// shows it only through a checkpoint that carries the write checkpoint stored as the target.
TEST_F(SyncUploadServiceTest, ALocalWriteReachesTheServiceAndItsVersionComesBackThroughTheTarget) {
  ASSERT_NO_FATAL_FAILURE(connect_synced());

  ASSERT_NO_FATAL_FAILURE(
      write_local("UPDATE t0 SET text = 'local' WHERE id = '0'; "
                  "INSERT INTO t0 (id, n, text) VALUES ('u1', 7, 'new')"));
  ASSERT_TRUE(wait_for_settled_target());
  EXPECT_EQ(remote_row("t0", "0"), R"({"id":"0","n":0,"text":"local"})");
  EXPECT_EQ(remote_row("t0", "u1"), R"({"id":"u1","n":7,"text":"new"})");
  EXPECT_EQ(connector_->upload_calls(), 1);
  EXPECT_EQ(checkpoint_requests().size(), 1u);
  EXPECT_EQ(target(), std::optional<std::int64_t>(last_issued_write_checkpoint()));

  control("POST", "/dataset/rows",
          R"({"put":[{"bucket":"bucket0","table":"t0","id":"0","data":{"n":0,"text":"service"}}]})");
  EXPECT_TRUE(test_support::eventually([&] { return local("SELECT text FROM t0 WHERE id = '0'") == "service"; }, 10s,
                                       test_support::kBackendPoll))
      << local("SELECT text FROM t0 WHERE id = '0'");
  EXPECT_EQ(local("SELECT n || ' ' || text FROM t0 WHERE id = 'u1'"), "7 new");
  EXPECT_TRUE(upload_errors().empty()) << upload_errors()[0];
  EXPECT_TRUE(download_errors().empty()) << download_errors()[0];
}

// The write checkpoint is asked for while nothing is locked: a write committed meanwhile must keep
// the target pending, and is uploaded by a second pass that settles it.
TEST_F(SyncUploadServiceTest, AWriteDuringTheWriteCheckpointRequestKeepsTheTargetPendingUntilASecondPass) {
  ASSERT_NO_FATAL_FAILURE(connect_synced());
  // The second pass's request is slow too, so that the target between the two can be read.
  fault(R"({"server":"sync","path":"/write-checkpoint2.json","kind":"delay","ms":1500,"count":2})");
  const int fetched_before = connector_->calls();

  ASSERT_NO_FATAL_FAILURE(write_local("INSERT INTO t0 (id, n, text) VALUES ('u1', 1, 'first')"));
  // The pass fetches credentials right before its request: that request is now under way.
  ASSERT_TRUE(
      test_support::eventually([&] { return connector_->calls() > fetched_before; }, 10s, test_support::kBackendPoll));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(checkpoint_requests().empty()) << "the request ended before the write";
  ASSERT_NO_FATAL_FAILURE(write_local("INSERT INTO t0 (id, n, text) VALUES ('u2', 2, 'second')"));

  // The second pass uploads only once the first has dealt with its write checkpoint.
  ASSERT_TRUE(
      test_support::eventually([&] { return connector_->upload_calls() == 2; }, 10s, test_support::kBackendPoll));
  EXPECT_EQ(target(), kPendingTarget);
  EXPECT_EQ(checkpoint_requests().size(), 1u) << "the second request ended before the target was read";

  ASSERT_TRUE(
      test_support::eventually([&] { return checkpoint_requests().size() == 2; }, 15s, test_support::kBackendPoll));
  ASSERT_TRUE(wait_for_settled_target());
  EXPECT_EQ(connector_->upload_calls(), 2);
  EXPECT_EQ(remote_row("t0", "u1"), R"({"id":"u1","n":1,"text":"first"})");
  EXPECT_EQ(remote_row("t0", "u2"), R"({"id":"u2","n":2,"text":"second"})");
  EXPECT_EQ(target(), std::optional<std::int64_t>(last_issued_write_checkpoint()));
  EXPECT_TRUE(upload_errors().empty()) << upload_errors()[0];
}

// A refused token on the write-checkpoint request is an upload error; the retry, a retry delay
// later, asks the connector for new credentials and settles.
TEST_F(SyncUploadServiceTest, RefusedCredentialsOnTheWriteCheckpointAreAnUploadErrorAndNewOnesAreFetched) {
  ASSERT_NO_FATAL_FAILURE(connect_synced());
  fault(R"({"server":"sync","path":"/write-checkpoint2.json","kind":"status","status":401,"count":1})");
  const std::int64_t mark = log_mark();

  ASSERT_NO_FATAL_FAILURE(write_local("INSERT INTO t0 (id, n, text) VALUES ('u1', 1, 'one')"));
  EXPECT_TRUE(wait_for_upload_error("The Ostrel service did not accept credentials returned by connector"))
      << (upload_errors().empty() ? "none" : upload_errors()[0]);
  ASSERT_TRUE(wait_for_settled_target());

  const std::vector<json::Value> asked = checkpoint_requests(mark);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(field(asked[0], "status"), 401);
  EXPECT_EQ(field(asked[1], "status"), 200);
  const std::int64_t refused_at = field(asked[0], "endedAt");
  const std::int64_t retried_at = field(asked[1], "startedAt");
  // The back end's clock counts whole milliseconds.
  EXPECT_GE(retried_at - refused_at, kServiceRetryDelay.count() - 1);
  int fetched_between = 0;
  for (const json::Value& entry : requests("api", "/api/ostrel/token", mark)) {
    if (field(entry, "startedAt") >= refused_at && field(entry, "endedAt") <= retried_at) ++fetched_between;
  }
  EXPECT_EQ(fetched_between, 1);
  EXPECT_EQ(upload_errors().size(), 1u);
  EXPECT_TRUE(download_errors().empty()) << download_errors()[0];
}

// Credentials that cannot be had at the write checkpoint fail the upload only: the stream, which
// has its credentials already, goes on, and nothing is asked of the service until they come again.
TEST_F(SyncUploadServiceTest, FailingCredentialsBeforeTheWriteCheckpointAreAnUploadErrorNeverADownloadError) {
  ASSERT_NO_FATAL_FAILURE(connect_synced());
  connector_->set_failure(ostrel_error_from_kind(UnexpectedStatusCode{503}));

  ASSERT_NO_FATAL_FAILURE(write_local("INSERT INTO t0 (id, n, text) VALUES ('u1', 1, 'one')"));
  EXPECT_TRUE(wait_for_upload_error("Unexpected HTTP status code from Ostrel service: 503"))
      << (upload_errors().empty() ? "none" : upload_errors()[0]);
  // Failing again after the retry delay, and uploaded once all the same: only the target waits.
  EXPECT_TRUE(test_support::eventually([&] { return upload_errors().size() >= 2; }, 10s, test_support::kBackendPoll));
  EXPECT_EQ(remote_row("t0", "u1"), R"({"id":"u1","n":1,"text":"one"})");
  EXPECT_EQ(target(), kPendingTarget);
  EXPECT_TRUE(checkpoint_requests().empty());
  // The stream is still open: what the service sends meanwhile arrives.
  control("POST", "/dataset/rows",
          R"({"put":[{"bucket":"bucket0","table":"t1","id":"s1","data":{"n":3,"text":"x"}}]})");
  EXPECT_EQ(current_sync_status(database())->core().connected, true);

  connector_->set_failure(std::nullopt);
  ASSERT_TRUE(wait_for_settled_target());
  EXPECT_TRUE(test_support::eventually([&] { return local("SELECT text FROM t1 WHERE id = 's1'") == "x"; }, 10s,
                                       test_support::kBackendPoll));
  EXPECT_EQ(connector_->upload_calls(), 1);
  EXPECT_TRUE(download_errors().empty()) << download_errors()[0];
  EXPECT_FALSE(download_error());
}

// A write-checkpoint reply past its bound, declared (and cut short) or sent whole, is refused
// without being held: the process runs alone in a child so that its high-water mark is its own.
struct OversizedReply {
  const char* name;
  const char* fault;
};

void PrintTo(const OversizedReply& c, std::ostream* out) { *out << c.name; }

class OversizedReplyTest : public SyncUploadServiceTest, public ::testing::WithParamInterface<OversizedReply> {
 protected:
  bool runs_here() override { return in_child(); }
};

TEST_P(OversizedReplyTest, FailsWithItsTextInBoundedMemoryAndTheRetrySettles) {
  if (!in_child()) {
    ASSERT_NO_FATAL_FAILURE(
        testing::expect_child_passes(testing::run_in_child({}, 120s, testing::memory_measuring_env())));
    return;
  }
  ASSERT_NO_FATAL_FAILURE(connect_synced());
  fault(GetParam().fault);
  const long long before_kb = testing::proc_status_kb("VmHWM").value_or(-1);

  ASSERT_NO_FATAL_FAILURE(write_local("INSERT INTO t0 (id, n, text) VALUES ('u1', 1, 'one')"));
  EXPECT_TRUE(
      wait_for_upload_error("Error decoding stream from sync service: write-checkpoint reply larger than 1 MiB"))
      << (upload_errors().empty() ? "none" : upload_errors()[0]);
  const long long after_kb = testing::proc_status_kb("VmHWM").value_or(-1);
  std::cout << GetParam().name << ": VmHWM " << before_kb / 1024 << " MiB before the write, " << after_kb / 1024
            << " MiB at the error" << std::endl;
  ASSERT_GT(before_kb, 0);
  // A reply read whole would add its 64 MiB at least (and twice that under the sanitizers' shadow).
  EXPECT_LT(after_kb - before_kb, 32 * 1024);
  // The fault was for one request: the retry settles.
  EXPECT_TRUE(wait_for_settled_target());
  EXPECT_TRUE(download_errors().empty()) << download_errors()[0];
}

INSTANTIATE_TEST_SUITE_P(
    SyncUploadService, OversizedReplyTest,
    ::testing::Values(OversizedReply{"DeclaredLength", R"({"server":"sync","kind":"content-length","value":2000000})"},
                      // 64 MiB of one text: a body the back end sends whole, with its length declared.
                      OversizedReply{"WholeBody", R"({"server":"sync","kind":"body","text":")"
                                                  "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
                                                  R"(","repeat":1048576})"}),
    [](const ::testing::TestParamInfo<OversizedReply>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace ostrel::client
