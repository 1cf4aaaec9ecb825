// What the synchronisation commands' tests share: the bridge plugin in the headless application core
// with a data folder of the test's own (XDG_DATA_HOME points into it), databases opened and leased as
// the page does it, the connector registry, and the three commands as the dispatcher runs them.
//
// The page's database handles are closed before the application goes, then the registry (whose
// connectors refer to their databases); a database whose state outlives all of that fails the test,
// as a database whose actors never end would keep its file open for the rest of the process.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "connector/store_connector.hpp"
#include "connector/sync_commands.hpp"
#include "json/json.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/database.hpp"
#include "quorvel/connector_registry.hpp"
#include "quorvel/native_commands.hpp"
#include "test_support/eventually.hpp"
#include "test_support/orders_schema.hpp"
#include "test_support/scratch_dir.hpp"
#include "test_support/shell/headless_app.hpp"

namespace quorvel::connector::testing {

using test_support::kOrdersSchema;

inline std::string json_string(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}

class SyncCommandsPage {
 protected:
  static constexpr const char* kDoc = "doc-1";

  void start_page() {
    ASSERT_TRUE(ostrel::client::load_core_extension());
    data_dir_ = root_ / "com.quorvelhq.till";
    std::filesystem::create_directories(data_dir_);
    ::setenv("XDG_DATA_HOME", root_.path().c_str(), 1);
    std::vector<shell::Plugin> plugins;
    plugins.push_back(bridge::build_bridge_plugin());
    app_.emplace(std::move(plugins), test_support::HeadlessOptions{.commands = {"plugin:ostrel|ostrel"}});
    registry_.emplace();
    sync_ = make_sync_commands(app_->app().state<bridge::Ostrel>(), *registry_);
  }

  void stop_page() {
    for (std::uint64_t handle : databases_) {
      if (!databases_closed_) (void)disconnect_quietly(handle);
      (void)bridge_call(R"({"CloseHandle":)" + std::to_string(handle) + "}");
    }
    databases_closed_ = true;
    sync_.reset();
    registry_.reset();
    app_.reset();
    for (const auto& state : database_states_) {
      EXPECT_TRUE(test_support::eventually([&] { return state.expired(); }))
          << "a database outlived the page and its connectors";
    }
  }

  // One call of the bridge command; the JSON of its answer, or "ERR: " and the refusal's JSON.
  std::string bridge_call(const std::string& command) {
    auto outcome = app_->invoke(kDoc, "plugin:ostrel|ostrel", "{\"command\":" + command + "}");
    if (!outcome) return "(no answer)";
    return outcome->ok ? outcome->json : "ERR: " + outcome->json;
  }

  static std::optional<std::uint64_t> number_in(std::string_view json_text, std::string_view variant,
                                                std::string_view inner = {}) {
    auto value = json::parse_value(json_text);
    if (!value || value->kind() != json::ValueKind::kObject) return std::nullopt;
    const json::Value* found = value->object().find(variant);
    if (found && !inner.empty() && found->kind() == json::ValueKind::kObject) found = found->object().find(inner);
    if (!found) return std::nullopt;
    auto number = json::get_int<std::uint64_t>(*found);
    return number ? std::optional<std::uint64_t>(*number) : std::nullopt;
  }

  // Opens `file` of the data folder through the bridge; its database handle (its event key in
  // event_key_).
  std::uint64_t open(std::string_view file, std::string_view schema_json = kOrdersSchema) {
    const std::string answer = bridge_call(R"({"OpenDatabase":{"name":)" + json_string((data_dir_ / file).string()) +
                                           R"(,"schema":)" + std::string(schema_json) + "}}");
    std::optional<std::uint64_t> handle = number_in(answer, "CreatedDatabase", "handle");
    EXPECT_TRUE(handle) << answer;
    event_key_ = number_in(answer, "CreatedDatabase", "event_key").value_or(0);
    if (!handle) return ~std::uint64_t{0};
    databases_.push_back(*handle);
    auto database = bridge::database_by_handle(app_->app().state<bridge::Ostrel>(), *handle);
    if (database) database_states_.push_back(database->state());
    return *handle;
  }
  std::uint64_t lease(std::uint64_t database, bool write) {
    const std::string answer = bridge_call(R"({"AcquireConnection":{"database":)" + std::to_string(database) +
                                           R"(,"write":)" + (write ? "true" : "false") + R"(,"timeout":null}})");
    std::optional<std::uint64_t> handle = number_in(answer, "CreatedHandle");
    EXPECT_TRUE(handle) << answer;
    return handle.value_or(~std::uint64_t{0});
  }

  // A native command through the dispatcher with the commands under test; "null" (or the reply's
  // JSON) or "ERR: " and the rejection's text.
  std::string call(std::string_view command, const std::string& arguments_json,
                   std::chrono::seconds wait = std::chrono::seconds(20)) {
    auto arguments = json::parse_value(arguments_json);
    EXPECT_TRUE(arguments) << arguments_json;
    if (!arguments) return "(bad arguments)";
    auto promise = std::make_shared<std::promise<CommandReply>>();
    std::future<CommandReply> future = promise->get_future();
    NativeInvocation invocation{std::string(command), std::move(*arguments),
                                [promise](CommandReply reply) { promise->set_value(std::move(reply)); }};
    const TillApp app{"com.quorvelhq.till", sync_};
    if (!dispatch_native_command(invocation, app)) return "(not handled)";
    if (future.wait_for(wait) != std::future_status::ready) return "(no reply)";
    CommandReply reply = future.get();
    return reply ? json::to_json(*reply) : "ERR: " + reply.error();
  }

  static std::string connect_args(std::uint64_t handle, std::string_view api, std::string_view sync,
                                  std::string_view token, std::string_view store_id = "null") {
    return R"({"nativeHandle":)" + std::to_string(handle) + R"(,"apiBaseUrl":)" + json_string(api) +
           R"(,"ostrelUrl":)" + json_string(sync) + R"(,"payloadToken":)" + json_string(token) + R"(,"storeId":)" +
           std::string(store_id) + "}";
  }
  std::string disconnect_quietly(std::uint64_t handle) {
    return call("ostrel_disconnect", R"({"nativeHandle":)" + std::to_string(handle) + "}");
  }

  // The token the registry's connector for `handle` holds now; nullopt when there is none.
  std::optional<std::string> registered_token(std::uint64_t handle) {
    std::optional<std::string> token;
    registry_->with_entry(handle, [&](StoreConnectorState& state) { token = current_token(state); });
    return token;
  }

  test_support::ScratchDir root_{"sync-commands"};
  std::filesystem::path data_dir_;
  std::optional<test_support::HeadlessApp> app_;
  std::optional<ConnectorRegistry> registry_;
  std::shared_ptr<SyncCommands> sync_;
  std::vector<std::uint64_t> databases_;
  std::uint64_t event_key_ = 0;
  bool databases_closed_ = false;
  std::vector<std::weak_ptr<ostrel::client::DatabaseState>> database_states_;
};

}  // namespace quorvel::connector::testing
