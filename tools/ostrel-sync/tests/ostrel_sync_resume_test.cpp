// ostrel-sync killed with SIGKILL while it downloads from the development back end, then started
// again on the file it left: the file is sound, what was applied before the kill is still there, the
// new stream asks from the positions the file holds rather than from nothing, and the download ends
// with every row as the back end has it and no checkpoint refused on the way.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/convert.hpp"
#include "json/value.hpp"
#include "runtime/runtime.hpp"
#include "test_support/dev_backend.hpp"
#include "test_support/dev_backend_checks.hpp"
#include "test_support/ostrel/dev_backend_connector.hpp"
#include "test_support/ostrel/generated_data.hpp"
#include "test_support/scratch_dir.hpp"
#include "tool_process.hpp"

namespace {

using namespace std::chrono_literals;
using ostrel_sync::testing::Tool;

// Two buckets, so that the stream request carries more than one position; two tables, as the
// generated schema has. Row n goes to table t<(n / 2) % 2>: each table gets half the rows. In a Debug
// build on a loaded machine the whole download took 4 to 5 s: long enough to kill it early and half
// way, short enough to run it twice.
constexpr long long kOps = 40'000;
constexpr long long kRowsPerTable = kOps / 2;
constexpr const char* kDataset =
    R"({"ops":40000,"buckets":2,"tables":2,"rowSize":60,"perLine":100,"perCheckpoint":2000})";

// Every text by which the engine or the client tells of a checkpoint it could not apply: a checksum
// that did not match ends the iteration with one of these as a warning on standard error.
constexpr const char* kRefusedCheckpoint[] = {"Checksums didn't match", "Could not apply", "checksum"};

// A table's rows by id: n and text.
using Rows = std::map<std::string, std::pair<std::int64_t, std::string>>;

// The first few differences between two sets of rows, or "" when they are the same.
std::string differences(const Rows& expected, const Rows& actual) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& text) {
    if (shown++ < 5) out += text + "\n";
  };
  for (const auto& [id, row] : expected) {
    auto found = actual.find(id);
    if (found == actual.end()) {
      note("missing " + id);
    } else if (found->second != row) {
      note("differs " + id + ": " + std::to_string(found->second.first) + " " + found->second.second);
    }
  }
  for (const auto& [id, row] : actual) {
    if (!expected.contains(id)) note("extra " + id);
  }
  if (shown > 5) out += std::to_string(shown - 5) + " more\n";
  return out;
}

// "rows" of a query's answer, or nothing when the answer is not rows.
std::optional<json::Value::Array> rows_of(const std::string& answer) {
  json::Result<json::Value> value = json::parse_value(answer);
  if (!value || value->kind() != json::ValueKind::kObject) return std::nullopt;
  const json::Value* rows = value->object().find("rows");
  if (!rows || rows->kind() != json::ValueKind::kArray) return std::nullopt;
  return rows->array();
}

using test_support::integer_of;

class OstrelSyncResume : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(schema_file()) << test_support::kGeneratedSchema;

    auto backend = test_support::DevBackend::start({.seed = "demo"});
    ASSERT_TRUE(backend) << backend.error();
    backend_.emplace(std::move(*backend));
    auto connector = test_support::DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url());
    ASSERT_TRUE(connector) << connector.error();
    connector_ = *connector;
    // One token for every run, as a developer would paste it.
    auto credentials = runtime::block_on(connector_->fetch_sync_credentials());
    ASSERT_TRUE(credentials) << credentials.error().display();
    endpoint_ = credentials->endpoint;
    token_ = credentials->token;
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (backend_) backend_->stop();
  }

  std::string schema_file() const { return (dir_ / "schema.json").string(); }

  Tool start(const std::string& db, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"--db", db,         "--endpoint",  endpoint_,          "--token",
                                  token_, "--schema", schema_file(), "--retry-delay-ms", "200"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tool(args, dir_ / ("stderr-" + std::to_string(runs_++)));
  }

  // One control request that must answer 200; its body as JSON.
  json::Value control(std::string_view method, std::string_view path, std::string_view body = {}) {
    return test_support::control_ok(*backend_, method, path, body);
  }
  std::int64_t log_mark() { return test_support::log_mark(*backend_); }
  // The log's entries of `type` on the sync server after `after`, waiting up to `wait_ms` for one.
  json::Value::Array log(std::string_view type, std::int64_t after, int wait_ms = 0) {
    json::Value reply = control("GET", "/log?server=sync&type=" + std::string(type) +
                                           "&after=" + std::to_string(after) + "&wait=" + std::to_string(wait_ms));
    const json::Value* entries = reply.kind() == json::ValueKind::kObject ? reply.object().find("entries") : nullptr;
    return entries && entries->kind() == json::ValueKind::kArray ? entries->array() : json::Value::Array();
  }
  // The bodies of the stream requests that ended after `after`, as JSON.
  std::vector<json::Value> stream_requests(std::int64_t after) {
    std::vector<json::Value> out;
    // A request is logged when it ends, which for a killed run is when the back end sees the
    // connection go.
    for (const json::Value& entry : log("request", after, 5000)) {
      const json::Value* path = entry.object().find("path");
      const json::Value* body = entry.object().find("body");
      if (!path || !body || !path->string().ends_with("sync/stream")) continue;
      json::Result<json::Value> request = json::parse_value(body->string());
      EXPECT_TRUE(request) << "a stream request that is not JSON";
      if (request) out.push_back(std::move(*request));
    }
    return out;
  }
  // The positions a stream request asks from, by bucket name.
  static std::map<std::string, std::int64_t> positions_of(const json::Value& request) {
    std::map<std::string, std::int64_t> out;
    const json::Value* buckets =
        request.kind() == json::ValueKind::kObject ? request.object().find("buckets") : nullptr;
    if (!buckets || buckets->kind() != json::ValueKind::kArray) return out;
    for (const json::Value& bucket : buckets->array()) {
      out[bucket.object().find("name")->string()] = integer_of(*bucket.object().find("after"));
    }
    return out;
  }
  // The operations of the data lines sent after `after`.
  std::int64_t ops_sent(std::int64_t after) {
    std::int64_t ops = 0;
    for (const json::Value& entry : log("line", after)) {
      if (const json::Value* n = entry.object().find("ops")) ops += integer_of(*n);
    }
    return ops;
  }

  // The back end's rows of `table`.
  Rows backend_rows(const std::string& table) {
    Rows out;
    json::Value reply = control("GET", "/state/rows?table=" + table);
    for (const json::Value& row : reply.object().find("rows")->array()) {
      const json::Object& o = row.object();
      out[o.find("id")->string()] = {integer_of(*o.find("n")), o.find("text")->string()};
    }
    return out;
  }
  // The tool's rows of `table`.
  static Rows tool_rows(Tool& tool, const std::string& table) {
    Rows out;
    const std::string answer = tool.ask("query SELECT id, n, text FROM " + table);
    std::optional<json::Value::Array> rows = rows_of(answer);
    EXPECT_TRUE(rows) << answer.substr(0, 500);
    for (const json::Value& row : rows.value_or(json::Value::Array())) {
      const json::Value::Array& cells = row.array();
      out[cells[0].string()] = {integer_of(cells[1]), cells[2].string()};
    }
    return out;
  }
  static long long count(Tool& tool, const std::string& table) {
    const std::string answer = tool.ask("query SELECT count(*) FROM " + table);
    std::optional<json::Value::Array> rows = rows_of(answer);
    if (!rows || rows->size() != 1) {
      ADD_FAILURE() << answer.substr(0, 500);
      return -1;
    }
    return integer_of((*rows)[0].array()[0]);
  }
  // The stored position of every bucket.
  static std::map<std::string, std::int64_t> stored_positions(Tool& tool) {
    std::map<std::string, std::int64_t> out;
    const std::string answer = tool.ask("query SELECT name, last_op FROM ot_buckets");
    for (const json::Value& row : rows_of(answer).value_or(json::Value::Array())) {
      out[row.array()[0].string()] = integer_of(row.array()[1]);
    }
    return out;
  }

  // No checkpoint refused, and nothing else said either: a run on loopback without faults has no
  // diagnostics (a sanitizer's report in the tool would be one).
  static void expect_quiet_run(const Tool& tool) {
    for (const char* text : kRefusedCheckpoint) EXPECT_EQ(tool.errors.find(text), std::string::npos) << tool.errors;
    EXPECT_EQ(tool.errors, "");
  }

  test_support::ScratchDir dir_{"ostrel-sync-resume"};
  std::optional<test_support::DevBackend> backend_;
  std::shared_ptr<test_support::DevBackendConnector> connector_;
  std::string endpoint_;
  std::string token_;
  int runs_ = 0;
};

TEST_F(OstrelSyncResume, ResumesAfterSigkillMidDownload) {
  control("POST", "/dataset/generate", kDataset);
  const Rows expected_t0 = backend_rows("t0");
  const Rows expected_t1 = backend_rows("t1");
  ASSERT_EQ(expected_t0.size(), static_cast<std::size_t>(kRowsPerTable));
  ASSERT_EQ(expected_t1.size(), static_cast<std::size_t>(kRowsPerTable));

  // The kill comes once t0 holds at least this many rows: as soon as the first checkpoint is in,
  // and about half way.
  const struct Moment {
    const char* name;
    long long t0_rows;
  } moments[] = {{"early", 1}, {"middle", kRowsPerTable / 2}};
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    const std::string db = (dir_ / (std::string(moment.name) + ".db")).string();

    // The first run, from an empty file, killed mid-download.
    const std::int64_t first_mark = log_mark();
    long long seen = 0;
    {
      Tool tool = start(db, {"--no-connect"});
      ASSERT_EQ(tool.ask("connect"), R"({"ok":"connect"})");
      // The bounds are for the sanitizers' runs, several times slower.
      const auto give_up = std::chrono::steady_clock::now() + 120s;
      while ((seen = count(tool, "t0")) < moment.t0_rows && std::chrono::steady_clock::now() < give_up) {
      }
      ASSERT_TRUE(tool.kill_now());
      ASSERT_GE(seen, moment.t0_rows) << "t0 never reached the moment of the kill";
      ASSERT_LT(seen, kRowsPerTable) << "the download ended before the kill: make it longer";
      expect_quiet_run(tool);
    }
    // A fresh file asks for no position.
    std::vector<json::Value> first_requests = stream_requests(first_mark);
    ASSERT_FALSE(first_requests.empty());
    for (const auto& [bucket, after] : positions_of(first_requests[0])) EXPECT_EQ(after, 0) << bucket;

    // What the kill left: a sound file holding at least what was applied before it.
    std::map<std::string, std::int64_t> left;
    {
      Tool tool = start(db, {"--no-connect"});
      EXPECT_EQ(tool.ask("query PRAGMA integrity_check"), R"({"rows":[["ok"]]})");
      EXPECT_GE(count(tool, "t0"), seen);
      left = stored_positions(tool);
      EXPECT_EQ(tool.ask("quit"), R"({"ok":"quit"})");
      EXPECT_EQ(tool.finish(), 0);
      expect_quiet_run(tool);
    }
    ASSERT_EQ(left.size(), 2u);
    for (const auto& [bucket, position] : left) EXPECT_GT(position, 0) << bucket;

    // The second run resumes from there and finishes the download.
    const std::int64_t second_mark = log_mark();
    Tool tool = start(db, {"--no-connect"});
    ASSERT_EQ(tool.ask("connect"), R"({"ok":"connect"})");
    const auto give_up = std::chrono::steady_clock::now() + 120s;
    while ((count(tool, "t0") < kRowsPerTable || count(tool, "t1") < kRowsPerTable) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(differences(expected_t0, tool_rows(tool, "t0")), "");
    EXPECT_EQ(differences(expected_t1, tool_rows(tool, "t1")), "");
    EXPECT_EQ(tool.ask("disconnect"), R"({"ok":"disconnect"})");
    EXPECT_EQ(tool.ask("quit"), R"({"ok":"quit"})");
    EXPECT_EQ(tool.finish(), 0);
    expect_quiet_run(tool);

    // The stream request ends with the stream, so it is in the log once the run has disconnected.
    std::vector<json::Value> second_requests = stream_requests(second_mark);
    ASSERT_FALSE(second_requests.empty());
    EXPECT_EQ(positions_of(second_requests[0]), left);
    // Resumed, not started over: fewer operations came down than the data set holds.
    const std::int64_t resumed_ops = ops_sent(second_mark);
    EXPECT_GT(resumed_ops, 0);
    EXPECT_LT(resumed_ops, kOps);
  }
}

}  // namespace
