// ostrel-sync's --upload modes against the development back end: a write through a view of the
// generated data set is printed as {"upload":[entries]} and then completed, held or failed, and the
// back end, the queue and the printed status show what each mode did. The tool posts nothing
// itself: the test hands the printed entries to the store back end's CRUD route, as a developer
// pasting them would, which shows them to be what that route takes.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/try.hpp"
#include "json/convert.hpp"
#include "json/json.hpp"
#include "ostrel/http_client.hpp"
#include "runtime/runtime.hpp"
#include "test_support/dev_backend.hpp"
#include "test_support/dev_backend_checks.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/dev_backend_connector.hpp"
#include "test_support/ostrel/generated_data.hpp"
#include "test_support/scratch_dir.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel_sync::testing::Tool;
namespace client = ostrel::client;

constexpr int kRetryDelayMs = 200;
constexpr const char* kWrite = "write INSERT INTO t0 (id, n, text) VALUES ('u1', 7, 'from the tool')";
constexpr const char* kPrinted =
    R"({"upload":[{"op":"PUT","type":"t0","id":"u1","data":{"n":7,"text":"from the tool"}}]})";

runtime::Task<client::Result<std::uint16_t>> post_json(std::shared_ptr<client::HttpClient> http, std::string url,
                                                       std::string token, std::string body) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Authorization", "JWT " + token);
  client::HttpRequest request(std::string("POST"), std::move(url), std::move(headers),
                              http::Bytes(body.begin(), body.end()));
  runtime::Task<client::Result<client::HttpResponse>> sent = http->send_request(std::move(request));
  QUORVEL_CO_TRY_ASSIGN(client::HttpResponse response, co_await std::move(sent));
  while (response.body) {
    std::optional<client::Result<http::Bytes>> item = co_await response.body->next();
    if (!item || !*item) break;
  }
  co_return response.status;
}

class OstrelSyncUploadE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ / "schema.json") << test_support::kGeneratedSchema;

    auto backend = test_support::DevBackend::start({.seed = "demo"});
    ASSERT_TRUE(backend) << backend.error();
    backend_.emplace(std::move(*backend));
    auto connector = test_support::DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url());
    ASSERT_TRUE(connector) << connector.error();
    connector_ = *connector;
    auto credentials = runtime::block_on(connector_->fetch_sync_credentials());
    ASSERT_TRUE(credentials) << credentials.error().display();
    endpoint_ = credentials->endpoint;
    token_ = credentials->token;
    control("POST", "/dataset/generate", R"({"ops":40,"buckets":2,"tables":2})");
  }
  void TearDown() override {
    if (backend_) backend_->stop();
  }

  Tool start(const std::string& name, const std::string& mode, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--db",
                                  (dir_ / (name + ".db")).string(),
                                  "--endpoint",
                                  endpoint_,
                                  "--token",
                                  token_,
                                  "--schema",
                                  (dir_ / "schema.json").string(),
                                  "--retry-delay-ms",
                                  std::to_string(kRetryDelayMs),
                                  "--upload",
                                  mode};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args, dir_ / ("stderr-" + name));
  }

  json::Value control(std::string_view method, std::string_view path, std::string_view body = {}) {
    return test_support::control_ok(*backend_, method, path, body);
  }
  // The back end's row `id` of t0 as JSON text, "" when it has none.
  std::string remote_row(std::string_view id) {
    json::Value reply = control("GET", "/state/rows?table=t0");
    for (const json::Value& row : reply.object().find("rows")->array()) {
      if (row.object().find("id")->string() == id) {
        json::Writer w;
        w.value(row);
        return w.take();
      }
    }
    return "";
  }
  // The write-checkpoint requests the sync service answered, with their statuses.
  std::vector<std::int64_t> write_checkpoint_statuses() {
    json::Value reply = control("GET", "/log?server=sync&type=request");
    std::vector<std::int64_t> out;
    for (const json::Value& entry : reply.object().find("entries")->array()) {
      if (entry.object().find("path")->string().starts_with("/write-checkpoint2.json")) {
        out.push_back(json::get_int<std::int64_t>(*entry.object().find("status")).value_or(-1));
      }
    }
    return out;
  }

  // The next line that is neither a status nor an upload line (those of the retries come whenever
  // a retry delay has passed); the upload lines read on the way are counted.
  static std::string reply(Tool& tool) {
    for (;;) {
      std::optional<std::string> next = tool.line();
      if (!next) return "<no answer>";
      if (next->starts_with(R"({"status":)")) {
        tool.statuses.push_back(*next);
      } else if (*next == kPrinted) {
        ++uploads_printed_;
      } else {
        return *next;
      }
    }
  }
  // The target as the engine stores it.
  static std::string stored_target(Tool& tool) {
    return value_of(tool, "SELECT CAST(value AS INTEGER) FROM ot_kv WHERE key = 'target_checkpoint_request_id'");
  }

  // The tool's log on standard error tells of the upload's retries, but of no error of its own and
  // holds no token.
  void expect_clean_log(const Tool& tool) const {
    for (const char* text : {"ERROR", "Sanitizer", "runtime error"}) {
      EXPECT_EQ(tool.errors.find(text), std::string::npos) << tool.errors.substr(0, 2000);
    }
    EXPECT_EQ(tool.errors.find(token_.substr(token_.size() / 2)), std::string::npos);
    EXPECT_EQ(tool.errors.find(connector_->api_token().substr(connector_->api_token().size() / 2)), std::string::npos);
  }

  // The single value of a one-row, one-column query's answer, as JSON text.
  static std::string value_of(Tool& tool, const std::string& sql) {
    tool.send("query " + sql);
    const std::string answer = reply(tool);
    json::Result<json::Value> parsed = json::parse_value(answer);
    if (!parsed || parsed->kind() != json::ValueKind::kObject || !parsed->object().find("rows")) return answer;
    const json::Value::Array& rows = parsed->object().find("rows")->array();
    if (rows.size() != 1 || rows[0].array().size() != 1) return answer;
    json::Writer w;
    w.value(rows[0].array()[0]);
    return w.take();
  }
  // Each read is a round trip through the tool's standard input and output: asked every 20 ms.
  static bool eventually_reads(
      Tool& tool, const std::string& sql, const std::string& expected,
      const std::function<bool()>& also = [] { return true; }) {
    return test_support::eventually([&] { return value_of(tool, sql) == expected && also(); }, 30s, 20ms);
  }

  // Sends the write; its answer and the upload line come in either order, the upload's from the
  // upload actor as soon as the queue changed.
  static void write_and_see_it_printed(Tool& tool) {
    uploads_printed_ = 0;
    tool.send(kWrite);
    EXPECT_EQ(reply(tool), R"({"ok":"write"})");
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (uploads_printed_ == 0 && std::chrono::steady_clock::now() < give_up) {
      EXPECT_EQ(value_of(tool, "SELECT 1"), "1");
    }
    EXPECT_GE(uploads_printed_, 1) << "the transaction was never printed";
  }

  test_support::ScratchDir dir_{"ostrel-sync-upload-e2e"};
  std::optional<test_support::DevBackend> backend_;
  std::shared_ptr<test_support::DevBackendConnector> connector_;
  std::string endpoint_;
  std::string token_;
  static inline int uploads_printed_ = 0;
};

TEST_F(OstrelSyncUploadE2e, CompletePrintsTheTransactionEmptiesTheQueueAndSettlesTheTarget) {
  Tool tool = start("complete", "complete");
  ASSERT_TRUE(eventually_reads(tool, "SELECT count(*) FROM t0", "20"));
  const std::string client_id = value_of(tool, "SELECT ostrel_client_id()");
  ASSERT_TRUE(client_id.starts_with('"')) << client_id;

  ASSERT_NO_FATAL_FAILURE(write_and_see_it_printed(tool));
  EXPECT_TRUE(eventually_reads(tool, "SELECT count(*) FROM ot_crud", "0"));
  // The pass asks for a write checkpoint once the queue is empty, and stores it.
  EXPECT_TRUE(eventually_reads(tool,
                               "SELECT CAST(value AS INTEGER) BETWEEN 1 AND 9223372036854775806 FROM ot_kv "
                               "WHERE key = 'target_checkpoint_request_id'",
                               "1"))
      << stored_target(tool);
  EXPECT_EQ(write_checkpoint_statuses(), std::vector<std::int64_t>{200});

  // The printed entries are what the CRUD route takes: the back end then has the row, and the
  // service's later version of it reaches the tool.
  const std::string printed = std::string(kPrinted);
  const std::string entries = printed.substr(std::string_view(R"({"upload":)").size(),
                                             printed.size() - std::string_view(R"({"upload":)").size() - 1);
  auto posted = runtime::block_on(post_json(
      client::make_http_client(http::ClientOptions()), backend_->api_url() + "/api/ostrel/crud",
      connector_->api_token(), R"({"client_id":)" + client_id + R"(,"transaction_id":1,"entries":)" + entries + "}"));
  ASSERT_TRUE(posted) << posted.error().display();
  EXPECT_EQ(*posted, 200);
  EXPECT_EQ(remote_row("u1"), R"({"id":"u1","n":7,"text":"from the tool"})");
  control("POST", "/dataset/rows",
          R"({"put":[{"bucket":"bucket0","table":"t0","id":"u1","data":{"n":8,"text":"from the service"}}]})");
  EXPECT_TRUE(eventually_reads(tool, "SELECT n || ' ' || text FROM t0 WHERE id = 'u1'", R"("8 from the service")"));

  tool.send("quit");
  EXPECT_EQ(reply(tool), R"({"ok":"quit"})");
  EXPECT_EQ(tool.finish(), 0);
  expect_clean_log(tool);
  // Printed once: a completed transaction is not handed over again.
  EXPECT_EQ(uploads_printed_, 1);
  for (const std::string& line : tool.rest) EXPECT_NE(line, kPrinted);
}

// Hold and fail leave the transaction queued and the target pending, so no write checkpoint is
// asked for; each retry prints it again.
TEST_F(OstrelSyncUploadE2e, HoldAndFailPrintTheTransactionAndLeaveItQueued) {
  const struct Case {
    const char* mode;
    const char* upload_error;  // the message of the status's upload error that the mode leads to
  } cases[] = {
      {"hold", "invalid argument: Delaying due to previously encountered CRUD item."},
      {"fail:the store said no", "Error in upload_data: the store said no"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Tool tool = start(c.mode[0] == 'h' ? "hold" : "fail", c.mode);
    ASSERT_TRUE(eventually_reads(tool, "SELECT count(*) FROM t0", "20"));
    const std::size_t seen = tool.statuses.size();

    ASSERT_NO_FATAL_FAILURE(write_and_see_it_printed(tool));
    const std::string shown =
        std::string(R"("uploadError":{)") + R"("name":"OstrelNativeError","message":")" + c.upload_error + R"("}})";
    EXPECT_TRUE(eventually_reads(tool, "SELECT 1", "1", [&] {
      for (std::size_t i = seen; i < tool.statuses.size(); ++i) {
        if (tool.statuses[i].find(shown) != std::string::npos) return true;
      }
      return false;
    })) << (tool.statuses.empty() ? "" : tool.statuses.back());
    // Printed again after a retry delay, and still queued.
    const int printed_before = uploads_printed_;
    EXPECT_TRUE(eventually_reads(tool, "SELECT 1", "1", [&] { return uploads_printed_ > printed_before; }));
    EXPECT_EQ(value_of(tool, "SELECT count(*) FROM ot_crud"), "1");
    EXPECT_EQ(stored_target(tool), "9223372036854775807");
    EXPECT_EQ(remote_row("u1"), "");

    tool.close_input();
    EXPECT_EQ(tool.finish(), 0);
    expect_clean_log(tool);
  }
  EXPECT_TRUE(write_checkpoint_statuses().empty());
}

// crud:URL posts each transaction to the CRUD route itself. An answer other than 200 is an upload
// error that leaves the transaction queued; the retry posts the same body again, and only its 200
// completes it.
TEST_F(OstrelSyncUploadE2e, CrudPostsTheTransactionAndCompletesItOnceTheRouteAnswered200) {
  control("POST", "/faults",
          R"({"server":"api","path":"/api/ostrel/crud","kind":"status","status":503,"body":"down"})");
  Tool tool = start("crud", "crud:" + backend_->api_url() + "/", {"--api-token", connector_->api_token()});
  ASSERT_TRUE(eventually_reads(tool, "SELECT count(*) FROM t0", "20"));
  const std::string client_id = value_of(tool, "SELECT ostrel_client_id()");
  const std::size_t seen = tool.statuses.size();

  ASSERT_NO_FATAL_FAILURE(write_and_see_it_printed(tool));
  const std::string shown = R"("uploadError":{"name":"OstrelNativeError","message":")"
                            R"(Error in upload_data: the CRUD route answered 503"}})";
  EXPECT_TRUE(eventually_reads(tool, "SELECT 1", "1", [&] {
    for (std::size_t i = seen; i < tool.statuses.size(); ++i) {
      if (tool.statuses[i].find(shown) != std::string::npos) return true;
    }
    return false;
  })) << (tool.statuses.empty() ? "" : tool.statuses.back());
  EXPECT_TRUE(eventually_reads(tool, "SELECT count(*) FROM ot_crud", "0"));
  EXPECT_EQ(remote_row("u1"), R"({"id":"u1","n":7,"text":"from the tool"})");

  std::vector<std::pair<std::int64_t, std::string>> posted;
  const json::Value log = control("GET", "/log?server=api&type=request");
  for (const json::Value& entry : log.object().find("entries")->array()) {
    if (entry.object().find("path")->string() != "/api/ostrel/crud") continue;
    posted.emplace_back(json::get_int<std::int64_t>(*entry.object().find("status")).value_or(-1),
                        entry.object().find("body")->string());
  }
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].first, 503);
  EXPECT_EQ(posted[1].first, 200);
  EXPECT_EQ(posted[0].second, posted[1].second);
  const std::string printed = kPrinted;
  const std::string entries = printed.substr(std::string_view(R"({"upload":)").size(),
                                             printed.size() - std::string_view(R"({"upload":)").size() - 1);
  EXPECT_EQ(posted[1].second, R"({"client_id":)" + client_id + R"(,"transaction_id":1,"entries":)" + entries + "}");

  tool.send("quit");
  EXPECT_EQ(reply(tool), R"({"ok":"quit"})");
  EXPECT_EQ(tool.finish(), 0);
  expect_clean_log(tool);
  EXPECT_EQ(tool.errors.find(connector_->api_token()), std::string::npos);
  EXPECT_EQ(tool.all_output_.find(connector_->api_token()), std::string::npos);
}

}  // namespace
