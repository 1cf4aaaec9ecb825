// The sync client against the development back end over real HTTP: the back end a child process on
// free loopback ports (test_support::DevBackend) with the demo seed, a data set of the test's own
// loaded or generated through its control API, the connector signed in as a demo cashier, and the
// database opened as the program opens one.
//
//   generate(R"({"ops":1000,"buckets":4,"tables":2})");
//   connect_now();
//   ASSERT_TRUE(wait_for_rows("t0", 500));
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "ostrel/sql.hpp"
#include "test_support/dev_backend.hpp"
#include "test_support/eventually.hpp"
#include "test_support/ostrel/database_fixture.hpp"
#include "test_support/ostrel/dev_backend_connector.hpp"
#include "test_support/ostrel/generated_data.hpp"

namespace test_support {

class SyncServiceTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(start_backend({.seed = "demo"}));
  }
  void TearDown() override {
    disconnect_now();
    DatabaseTest::TearDown();
    if (backend_) backend_->stop();
  }

  void start_backend(test_support::DevBackendOptions options) {
    auto backend = test_support::DevBackend::start(std::move(options));
    ASSERT_TRUE(backend) << backend.error();
    backend_.emplace(std::move(*backend));
    auto connector = DevBackendConnector::sign_in(backend_->api_url(), backend_->sync_url());
    ASSERT_TRUE(connector) << connector.error();
    connector_ = *connector;
  }

  // One control request that must answer 200; its body as JSON.
  json::Value control(std::string_view method, std::string_view path, std::string_view body = {}) {
    auto reply = backend_->control(method, path, body);
    EXPECT_TRUE(reply) << reply.error();
    if (!reply) return json::Value();
    EXPECT_EQ(reply->status, 200) << method << " " << path << ": " << reply->body;
    auto value = reply->json();
    EXPECT_TRUE(value) << reply->body;
    return value ? std::move(*value) : json::Value();
  }
  void generate(std::string_view body) { control("POST", "/dataset/generate", body); }
  void fault(std::string_view body) { control("POST", "/faults", body); }
  void settings(std::string_view body) { control("PATCH", "/settings", body); }

  // The log's entries of `type` on the sync server after sequence number `after`.
  std::vector<json::Value> log(std::string_view type, std::int64_t after = 0, int wait_ms = 0) {
    json::Value reply = control("GET", "/log?server=sync&type=" + std::string(type) +
                                           "&after=" + std::to_string(after) + "&wait=" + std::to_string(wait_ms));
    if (reply.kind() != json::ValueKind::kObject) return {};
    const json::Value* entries = reply.object().find("entries");
    return entries && entries->kind() == json::ValueKind::kArray ? entries->array() : std::vector<json::Value>{};
  }
  // The log's last sequence number now, to read only what follows.
  std::int64_t log_mark() {
    json::Value reply = control("GET", "/log?after=999999999");
    const json::Value* last = reply.kind() == json::ValueKind::kObject ? reply.object().find("last") : nullptr;
    return last ? json::get_int<std::int64_t>(*last).value_or(0) : 0;
  }

  void open_generated(bool spawn = true) { open(ostrel::client::schema_from_json(kGeneratedSchema), spawn); }
  void connect_now(std::chrono::milliseconds retry_delay = std::chrono::milliseconds(200)) {
    runtime::block_on(ostrel::client::connect(database(), ostrel::client::SyncOptions(retry_delay, connector_, true)));
  }
  void disconnect_now() {
    if (database_) runtime::block_on(ostrel::client::disconnect(database()));
  }

  // Rows of `table`, read through a reader lease as the page reads.
  long long rows(std::string_view table) {
    ostrel::client::Result<ostrel::client::ConnectionLease> reader =
        runtime::block_on(ostrel::client::acquire_connection(database(), false));
    EXPECT_TRUE(reader) << reader.error().display();
    if (!reader) return -1;
    return count_rows(reader->connection(), "SELECT count(*) FROM " + std::string(table));
  }
  bool wait_for_rows(std::string_view table, long long count,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually([&] { return rows(table) == count; }, limit, kBackendPoll);
  }
  // `sql` in one transaction on the writer: one local transaction in the queue.
  void write_local(const std::string& sql) {
    ostrel::client::Result<ostrel::client::ConnectionLease> writer =
        runtime::block_on(ostrel::client::acquire_connection(database(), true));
    ASSERT_TRUE(writer) << writer.error().display();
    ostrel::client::Status done = ostrel::client::run_sql(writer->connection(), "BEGIN; " + sql + "; COMMIT");
    ASSERT_TRUE(done) << done.error().display();
  }
  // One text per row of `sql` on a reader, its columns joined by '|', `null_text` for NULL.
  std::vector<std::string> local_rows(const std::string& sql, std::string_view null_text = "NULL") {
    ostrel::client::Result<ostrel::client::ConnectionLease> reader =
        runtime::block_on(ostrel::client::acquire_connection(database(), false));
    EXPECT_TRUE(reader) << reader.error().display();
    if (!reader) return {};
    auto stmt = ostrel::client::prepare_statement(reader->connection(), sql);
    EXPECT_TRUE(stmt) << stmt.error().display();
    if (!stmt) return {};
    std::vector<std::string> rows;
    while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt->get()); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt->get(), i);
        if (i > 0) row += '|';
        row += text ? std::string_view(reinterpret_cast<const char*>(text)) : null_text;
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // The back end's row `id` of `table` as JSON text, "" when it has none.
  std::string remote_row(std::string_view table, std::string_view id) {
    json::Value reply = control("GET", "/state/rows?table=" + std::string(table));
    const json::Value* rows = reply.kind() == json::ValueKind::kObject ? reply.object().find("rows") : nullptr;
    if (rows == nullptr || rows->kind() != json::ValueKind::kArray) {
      ADD_FAILURE() << "no rows in " << json::describe(reply);
      return "";
    }
    for (const json::Value& row : rows->array()) {
      const json::Value* row_id = row.object().find("id");
      if (row_id && row_id->kind() == json::ValueKind::kString && row_id->string() == id) {
        json::Writer w;
        w.value(row);
        return w.take();
      }
    }
    return "";
  }

  std::optional<ostrel::client::OstrelError> download_error() {
    return ostrel::client::current_sync_status(database())->download_error();
  }
  bool wait_for_download_error(std::function<bool(const ostrel::client::OstrelError&)> pred,
                               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually(
        [&] {
          std::optional<ostrel::client::OstrelError> error = download_error();
          return error && pred(*error);
        },
        limit, kBackendPoll);
  }

  std::optional<test_support::DevBackend> backend_;
  std::shared_ptr<DevBackendConnector> connector_;
};

}  // namespace test_support
