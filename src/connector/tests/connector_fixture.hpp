// The connector against the development back end on free loopback ports: a database file opened as
// the program opens one, with the till's schema; a connector state made with the back end's URLs and
// the token of a demo cashier's PIN sign-in; the back end's log of the requests it answered.
//
//   auto state = make_state();
//   write_local("INSERT INTO customers(id, name) VALUES ('c1', 'Amina')");
//   ASSERT_TRUE(upload());
//   std::vector<ApiRequest> sent = api_requests_since(mark);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "connector/store_connector.hpp"
#include "json/json.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/schema.hpp"
#include "runtime/runtime.hpp"
#include "test_support/ostrel/sync_service_fixture.hpp"

namespace quorvel::connector::testing {

namespace client = ostrel::client;

// One request the back end's store server answered, as its log shows it.
struct ApiRequest {
  std::string method;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::int64_t> status;  // none when no head was sent

  // The value of the first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      const auto same = [](char a, char b) { return std::tolower(a) == std::tolower(b); };
      if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), same)) {
        return value;
      }
    }
    return std::nullopt;
  }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ConnectorTest : public test_support::SyncServiceTest {
 protected:
  void SetUp() override {
    test_support::SyncServiceTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(open(client::schema_from_json(read_file(QUORVEL_APP_SCHEMA_FILE))));
  }
  void TearDown() override {
    connector_state_.reset();
    test_support::SyncServiceTest::TearDown();
  }

  // The back-end token of the fixture's sign-in.
  std::string signed_in_token() const { return connector_->api_token(); }

  // A state over the fixture's database; the URLs default to the back end's.
  std::shared_ptr<StoreConnectorState> make_state(std::optional<std::int64_t> store_id = std::nullopt,
                                                  std::optional<std::string> api_base_url = std::nullopt,
                                                  std::optional<std::string> token = std::nullopt) {
    ConnectorSettings settings{api_base_url.value_or(backend_->api_url()), backend_->sync_url(),
                               token.value_or(signed_in_token()), store_id};
    auto state = make_connector_state(std::move(settings), database());
    EXPECT_TRUE(state) << state.error();
    connector_state_ = state ? *state : nullptr;
    return connector_state_;
  }

  client::Result<client::SyncCredentials> fetch(const std::shared_ptr<StoreConnectorState>& state) {
    std::shared_ptr<client::BackendConnector> connector = make_store_connector(state);
    return runtime::block_on(connector->fetch_sync_credentials());
  }
  client::Status upload(const std::shared_ptr<StoreConnectorState>& state) {
    std::shared_ptr<client::BackendConnector> connector = make_store_connector(state);
    return runtime::block_on(connector->upload_data());
  }

  // The requests the store server has logged after `mark` (see log_mark()).
  std::vector<ApiRequest> api_requests_since(std::int64_t mark) {
    json::Value reply = control("GET", "/log?server=api&type=request&after=" + std::to_string(mark));
    std::vector<ApiRequest> out;
    const json::Value* entries = reply.kind() == json::ValueKind::kObject ? reply.object().find("entries") : nullptr;
    if (entries == nullptr || entries->kind() != json::ValueKind::kArray) return out;
    for (const json::Value& entry : entries->array()) {
      const json::Object& e = entry.object();
      ApiRequest request;
      request.method = e.find("method")->string();
      request.path = e.find("path")->string();
      request.body = e.find("body")->string();
      for (const json::Value& pair : e.find("headers")->array()) {
        request.headers.emplace_back(pair.array()[0].string(), pair.array()[1].string());
      }
      const json::Value* status = e.find("status");
      if (status && !status->is_null()) request.status = json::get_int<std::int64_t>(*status).value_or(-1);
      out.push_back(std::move(request));
    }
    return out;
  }

  // Arms a fault on the store server.
  void api_fault(const std::string& fields) { fault(R"({"server":"api",)" + fields + "}"); }

  long long queue_length() { return rows("ot_crud"); }
  std::vector<std::string> queue_ids() { return local_rows("SELECT id FROM ot_crud ORDER BY id"); }

  std::optional<std::int64_t> stored_target() {
    std::vector<std::string> rows = local_rows("SELECT value FROM ot_kv WHERE key = 'target_checkpoint_request_id'");
    if (rows.empty()) return std::nullopt;
    return std::stoll(rows.front());
  }
  void store_target(std::int64_t value) {
    write_local("INSERT OR REPLACE INTO ot_kv(key, value) VALUES ('target_checkpoint_request_id', " +
                std::to_string(value) + ")");
  }

  std::shared_ptr<StoreConnectorState> connector_state_;
};

}  // namespace quorvel::connector::testing
