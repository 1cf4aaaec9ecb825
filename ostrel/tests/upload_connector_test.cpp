// The test connector's uploads against the development back end's CRUD route: local writes through
// the generated tables' views, posted one transaction per call and applied to the data set's rows,
// and the modes that leave the queue as it was (hold, fail, hang).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "ostrel/log.hpp"
#include "runtime/task.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace ostrel::client {
namespace {

using namespace std::chrono_literals;
using test_support::UploadMode;

// The generated tables, t1 with its metadata column and old values in the queue.
constexpr const char* kSchema =
    R"({"tables":[)"
    R"({"name":"t0","view_name":"t0","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"n","type":"INTEGER"},{"name":"text","type":"TEXT"}],"indexes":[],)"
    R"("include_metadata":false,"include_old":false,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false},)"
    R"({"name":"t1","view_name":"t1","local_only":false,"insert_only":false,)"
    R"("columns":[{"name":"n","type":"INTEGER"},{"name":"text","type":"TEXT"}],"indexes":[],)"
    R"("include_metadata":true,"include_old":true,"include_old_only_when_changed":false,)"
    R"("ignore_empty_update":false}],"raw_tables":[]})";

class UploadConnectorTest : public test_support::SyncServiceTest {
 protected:
  void SetUp() override {
    SyncServiceTest::SetUp();
    if (HasFatalFailure()) return;
    generate(R"({"ops":40,"buckets":2,"tables":2})");
    open(schema_from_json(kSchema));
    connector_->set_database(database());
  }

  std::vector<std::string> queue() { return local_rows("SELECT id, tx_id, data FROM ot_crud ORDER BY id"); }

  Status upload() { return runtime::block_on(connector_->upload_data()); }
};

// Every log record's text while the test runs, to show that none holds a token.
class LogCapture {
 public:
  LogCapture() {
    set_log_sink([texts = texts_](const LogRecord& record) {
      std::lock_guard guard(texts->lock);
      texts->all += record.text;
      texts->all += '\n';
    });
  }
  ~LogCapture() { set_log_sink({}); }
  std::string text() const {
    std::lock_guard guard(texts_->lock);
    return texts_->all;
  }

 private:
  struct Texts {
    std::mutex lock;
    std::string all;
  };
  std::shared_ptr<Texts> texts_ = std::make_shared<Texts>();
};

TEST_F(UploadConnectorTest, CompleteUploadsOneTransactionPerCallUntilTheQueueIsEmpty) {
  LogCapture log;
  write_local("INSERT INTO t0 (id, n, text) VALUES ('u1', 1, 'one'), ('u2', 2, 'two')");
  write_local("UPDATE t0 SET text = 'uno' WHERE id = 'u1'; DELETE FROM t0 WHERE id = 'u2'");
  write_local("INSERT INTO t1 (id, n, text) VALUES ('v1', 5, 'five')");
  write_local("UPDATE t1 SET text = 'cinq', _metadata = 'by hand' WHERE id = 'v1'");
  const std::vector<std::string> tx_ids = local_rows("SELECT DISTINCT tx_id FROM ot_crud ORDER BY id");
  ASSERT_EQ(tx_ids.size(), 4u);
  const std::vector<std::string> client_id = local_rows("SELECT ostrel_client_id()");
  ASSERT_EQ(client_id.size(), 1u);
  const std::string head = R"({"client_id":")" + client_id[0] + R"(","transaction_id":)";

  struct Step {
    std::string entries;     // the body's entries, exactly
    std::size_t queue_left;  // entries still queued afterwards
    std::string u1, u2, v1;  // the back end's rows afterwards
  } steps[] = {
      {R"([{"op":"PUT","type":"t0","id":"u1","data":{"n":1,"text":"one"}},)"
       R"({"op":"PUT","type":"t0","id":"u2","data":{"n":2,"text":"two"}}])",
       4, R"({"id":"u1","n":1,"text":"one"})", R"({"id":"u2","n":2,"text":"two"})", ""},
      {R"([{"op":"PATCH","type":"t0","id":"u1","data":{"text":"uno"}},{"op":"DELETE","type":"t0","id":"u2"}])", 2,
       R"({"id":"u1","n":1,"text":"uno"})", "", ""},
      {R"([{"op":"PUT","type":"t1","id":"v1","data":{"n":5,"text":"five"}}])", 1, R"({"id":"u1","n":1,"text":"uno"})",
       "", R"({"id":"v1","n":5,"text":"five"})"},
      {R"([{"op":"PATCH","type":"t1","id":"v1","data":{"text":"cinq"},"metadata":"by hand",)"
       R"("old":{"n":5,"text":"five"}}])",
       0, R"({"id":"u1","n":1,"text":"uno"})", "", R"({"id":"v1","n":5,"text":"cinq"})"},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("upload " + std::to_string(i + 1));
    Status uploaded = upload();
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    const std::vector<std::string> bodies = connector_->posted_bodies();
    ASSERT_EQ(bodies.size(), i + 1);
    EXPECT_EQ(bodies[i], head + tx_ids[i] + R"(,"entries":)" + steps[i].entries + "}");
    EXPECT_EQ(queue().size(), steps[i].queue_left);
    EXPECT_EQ(remote_row("t0", "u1"), steps[i].u1);
    EXPECT_EQ(remote_row("t0", "u2"), steps[i].u2);
    EXPECT_EQ(remote_row("t1", "v1"), steps[i].v1);
  }
  // The queue is empty: nothing more is posted, and the call succeeds.
  Status again = upload();
  EXPECT_TRUE(again) << again.error().display();
  EXPECT_EQ(connector_->posted_bodies().size(), std::size(steps));
  EXPECT_EQ(connector_->upload_calls(), static_cast<int>(std::size(steps)) + 1);
  EXPECT_EQ(connector_->uploads_cancelled(), 0);
  EXPECT_EQ(log.text().find(connector_->api_token()), std::string::npos) << log.text();
}

// Hold posts (the back end applies it) and leaves the queue; each call posts the same transaction
// again, which the back end takes as a duplicate, and a later complete removes it.
TEST_F(UploadConnectorTest, HoldPostsAndLeavesTheQueueAsItWas) {
  write_local("INSERT INTO t0 (id, n, text) VALUES ('h1', 9, 'held')");
  const std::vector<std::string> before = queue();
  ASSERT_EQ(before.size(), 1u);
  connector_->set_upload_mode(UploadMode::hold());
  for (int i = 0; i < 2; ++i) {
    Status held = upload();
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_EQ(queue(), before);
  }
  EXPECT_EQ(remote_row("t0", "h1"), R"({"id":"h1","n":9,"text":"held"})");
  ASSERT_EQ(connector_->posted_bodies().size(), 2u);
  EXPECT_EQ(connector_->posted_bodies()[0], connector_->posted_bodies()[1]);

  connector_->set_upload_mode(UploadMode::complete());
  Status completed = upload();
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(connector_->posted_bodies().size(), 3u);
}

// Every failure is an UploadError with its text, and leaves the queue (and the back end) as it was.
TEST_F(UploadConnectorTest, FailuresAreUploadErrorsAndLeaveTheQueue) {
  write_local("INSERT INTO t0 (id, n, text) VALUES ('f1', 3, 'failed')");
  const std::vector<std::string> before = queue();
  ASSERT_EQ(before.size(), 1u);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string display;
    std::size_t posted;  // bodies posted in all, after this case
  } cases[] = {
      {"fail mode", [&] { connector_->set_upload_mode(UploadMode::fail("the till is offline")); },
       "Error in upload_data: the till is offline", 0},
      {"refused by the back end",
       [&] {
         connector_->set_upload_mode(UploadMode::complete());
         fault(R"({"server":"api","path":"/api/ostrel/crud","kind":"status","status":503,"body":"down"})");
       },
       "Error in upload_data: the CRUD route answered 503", 1},
      {"no data set on the back end", [&] { control("DELETE", "/dataset"); },
       "Error in upload_data: the CRUD route answered 409", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(remote_row("t0", "f1"), "");  // nothing of the earlier failures reached the data set
    c.arrange();
    Status failed = upload();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(std::holds_alternative<UploadError>(failed.error().kind())) << failed.error().debug();
    EXPECT_EQ(failed.error().display(), c.display);
    EXPECT_EQ(queue(), before);
    EXPECT_EQ(connector_->posted_bodies().size(), c.posted);
  }

  // The database gone: nothing to read the queue from.
  close();
  Status orphan = upload();
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(), "Error in upload_data: no database to upload from");
}

// A hanging upload posts nothing and holds nothing: the database closes under it (its pool let go
// of), and it ends when dropped, counted as dropped.
TEST_F(UploadConnectorTest, AHangingUploadHoldsNothingAndIsDropped) {
  write_local("INSERT INTO t0 (id, n, text) VALUES ('g1', 4, 'hung')");
  const std::vector<std::string> before = queue();
  connector_->set_upload_mode(UploadMode::hang());
  runtime::JoinHandle<Status> call = runtime::spawn(connector_->upload_data());
  ASSERT_TRUE(
      test_support::eventually([&] { return connector_->upload_calls() == 1; }, 5s, test_support::kBackendPoll));
  std::this_thread::sleep_for(50ms);  // a hanging call stays: no post, no end
  EXPECT_FALSE(call.is_finished());
  close();  // fails when the pool outlives the database
  EXPECT_FALSE(call.is_finished());
  EXPECT_EQ(connector_->uploads_cancelled(), 0);
  call.abort();
  EXPECT_FALSE(runtime::block_on(call.join()));
  EXPECT_TRUE(
      test_support::eventually([&] { return connector_->uploads_cancelled() == 1; }, 5s, test_support::kBackendPoll));
  EXPECT_TRUE(connector_->posted_bodies().empty());
  open(schema_from_json(kSchema));
  EXPECT_EQ(queue(), before);
}

}  // namespace
}  // namespace ostrel::client
