// What the command tests share: the plugin in the headless application core, a fresh application
// data folder per test (XDG_DATA_HOME points at it), calls as the page makes them, and a SQLite
// function that records when statements are inside it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/bridge.hpp"
#include "json/json.hpp"
#include "ostrel/core_extension.hpp"
#include "state.hpp"
#include "test_support/eventually.hpp"
#include "test_support/orders_schema.hpp"
#include "test_support/scratch_dir.hpp"
#include "test_support/shell/headless_app.hpp"

namespace shell {
inline void PrintTo(const Reply::Outcome& o, std::ostream* os) { *os << (o.ok ? "ok " : "error ") << o.json; }
}  // namespace shell

namespace bridge::testing {

using Outcome = shell::Reply::Outcome;

using test_support::kOrdersSchema;

inline constexpr const char* kTimeoutText =
    "invalid argument: timeout must be a number of seconds from 0 to below 2^64";
inline constexpr const char* kTimedOut = "Could not obtain connection within timeout";

inline std::string quoted(std::string_view text) {
  json::Writer w;
  w.string(text);
  return w.take();
}
inline Outcome refused(std::string_view text) { return Outcome{false, quoted(text)}; }
inline Outcome answered(std::string json) { return Outcome{true, std::move(json)}; }

// Counts statements inside probe(): each call stays until `pair` calls have entered, the test opens
// the gate, or `patience` has passed. Two calls are inside at once only if they overlap.
struct Probe {
  std::mutex mutex;
  std::condition_variable changed;
  int pair = 2;
  std::chrono::milliseconds patience{1000};
  int inside = 0;
  int most = 0;
  int entered = 0;
  bool gate_open = false;

  void open_gate() {
    std::lock_guard lock(mutex);
    gate_open = true;
    changed.notify_all();
  }
  bool wait_entered(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= count; });
  }

  static void call(sqlite3_context* context, int, sqlite3_value**) {
    auto* probe = static_cast<Probe*>(sqlite3_user_data(context));
    std::unique_lock lock(probe->mutex);
    ++probe->inside;
    ++probe->entered;
    probe->most = std::max(probe->most, probe->inside);
    probe->changed.notify_all();
    probe->changed.wait_for(lock, probe->patience, [&] { return probe->entered >= probe->pair || probe->gate_open; });
    --probe->inside;
    probe->changed.notify_all();
    sqlite3_result_int(context, probe->entered);
  }
};

// The page's side: the plugin in a headless core whose data folder lies in `root` (XDG_DATA_HOME
// points there), and the calls as the page makes them. A part of the fixtures below.
class PageCalls {
 protected:
  static constexpr const char* kDoc = "doc-1";

  void start_page(const std::filesystem::path& root, BridgeCommands commands = BridgeCommands::kPage) {
    ASSERT_TRUE(ostrel::client::load_core_extension());
    data_dir_ = root / "com.quorvelhq.till";
    std::filesystem::create_directories(data_dir_);
    ::setenv("XDG_DATA_HOME", root.c_str(), 1);
    std::vector<shell::Plugin> plugins;
    plugins.push_back(build_bridge_plugin(commands));
    app_.emplace(std::move(plugins),
                 test_support::HeadlessOptions{.commands = {"plugin:ostrel|ostrel", "plugin:ostrel|handle_counts"}});
    auto token = std::make_shared<int>(0);
    core_alive_ = token;
    app_->app().manage(CoreToken{std::move(token)});
  }
  // The databases' entries hold forwarding tasks that hold the application, and the application
  // holds the entries: closing every Database handle lets the core go with the page. The sync
  // actors then end on the runtime's threads; the test waits for them, so that nothing of a database
  // still runs while the process exits.
  void stop_page() {
    if (app_) {
      for (HandleId id : databases_) (void)state().registry.remove_handle(id);
    }
    app_.reset();
    for (const auto& database : database_states_) {
      EXPECT_TRUE(test_support::eventually([&] { return database.expired(); })) << "a database outlived the page";
    }
    database_states_.clear();
    // The forwarding tasks hold the application until they have unwound.
    EXPECT_TRUE(test_support::eventually([&] { return core_alive_.expired(); })) << "the application outlived the page";
  }

  test_support::PendingReply start(std::string_view command, std::string document = kDoc) {
    std::string args = "{\"command\":" + std::string(command) + "}";
    return app_->start_invoke(std::move(document), "plugin:ostrel|ostrel", std::move(args));
  }
  Outcome send(std::string_view command, std::string document = kDoc) {
    std::optional<Outcome> outcome = start(command, std::move(document)).wait();
    EXPECT_TRUE(outcome) << command << " was not answered";
    return outcome.value_or(Outcome{false, "(no answer)"});
  }

  // The number under `variant` of an answer such as {"CreatedHandle":4}; nullopt for any other.
  static std::optional<HandleId> created(const Outcome& outcome, std::string_view variant = "CreatedHandle") {
    if (!outcome.ok) return std::nullopt;
    auto value = json::parse_value(outcome.json);
    if (!value || value->kind() != json::ValueKind::kObject) return std::nullopt;
    const json::Value* inner = value->object().find(variant);
    if (inner && variant == "CreatedDatabase" && inner->kind() == json::ValueKind::kObject) {
      inner = inner->object().find("handle");
    }
    if (!inner) return std::nullopt;
    auto id = json::get_int<std::uint64_t>(*inner);
    return id ? std::optional<HandleId>(*id) : std::nullopt;
  }

  std::string file(std::string_view name) const { return (data_dir_ / name).string(); }

  HandleId open(std::string_view name, std::string document = kDoc) {
    Outcome outcome = send(R"({"OpenDatabase":{"name":)" + quoted(name) + R"(,"schema":)" + kOrdersSchema + "}}",
                           std::move(document));
    std::optional<HandleId> id = created(outcome, "CreatedDatabase");
    EXPECT_TRUE(id) << outcome.json;
    if (id) {
      databases_.push_back(*id);
      auto database = database_by_handle(app_->app().state<Ostrel>(), *id);
      if (database) database_states_.push_back(database->state());
    }
    return id.value_or(~HandleId{0});
  }
  static std::string lease_command(HandleId database, bool write, std::string_view timeout = "null") {
    return R"({"AcquireConnection":{"database":)" + std::to_string(database) + R"(,"write":)" +
           (write ? "true" : "false") + R"(,"timeout":)" + std::string(timeout) + "}}";
  }
  // A lease that must be given.
  HandleId lease(HandleId database, bool write, std::string_view timeout = "null", std::string document = kDoc) {
    Outcome outcome = send(lease_command(database, write, timeout), std::move(document));
    EXPECT_TRUE(created(outcome)) << outcome.json;
    return created(outcome).value_or(~HandleId{0});
  }
  static std::string sql_command(HandleId connection, std::string_view sql) {
    return R"({"ExecuteSql":{"connection":)" + std::to_string(connection) + R"(,"sql":)" + quoted(sql) +
           R"(,"params":[]}})";
  }
  Outcome sql(HandleId connection, std::string_view text, std::string document = kDoc) {
    return send(sql_command(connection, text), std::move(document));
  }
  static std::string close_command(HandleId id) { return R"({"CloseHandle":)" + std::to_string(id) + "}"; }
  Outcome close(HandleId id) { return send(close_command(id)); }

  // The first cell of the first row of an ExecuteSqlResult, as an integer.
  static std::optional<std::int64_t> first_cell(const Outcome& outcome) {
    if (!outcome.ok) return std::nullopt;
    auto value = json::parse_value(outcome.json);
    if (!value || value->kind() != json::ValueKind::kObject) return std::nullopt;
    const json::Value* result = value->object().find("ExecuteSqlResult");
    const json::Value* rows = result ? result->object().find("rows") : nullptr;
    if (!rows || rows->array().empty() || rows->array()[0].array().empty()) return std::nullopt;
    auto cell = json::get_int<std::int64_t>(rows->array()[0].array()[0]);
    return cell ? std::optional<std::int64_t>(*cell) : std::nullopt;
  }

  internal::OstrelState& state() { return app_->app().state<Ostrel>().impl(); }

  // Installs probe() on the lease's connection (no statement may be running on it).
  void install_probe(HandleId lease, Probe& probe) {
    auto target = state().registry.lookup_handle(lease);
    ASSERT_TRUE(target);
    auto* connection = std::get_if<std::shared_ptr<internal::LeasedConnection>>(&target->target);
    ASSERT_NE(connection, nullptr);
    auto guard = (*connection)->try_lock();
    ASSERT_TRUE(guard);
    ASSERT_EQ(sqlite3_create_function_v2((*guard)->connection(), "probe", 0, SQLITE_UTF8, &probe, &Probe::call, nullptr,
                                         nullptr, nullptr),
              SQLITE_OK);
  }

  std::filesystem::path data_dir_;
  std::optional<test_support::HeadlessApp> app_;
  std::vector<HandleId> databases_;
  std::vector<std::weak_ptr<ostrel::client::DatabaseState>> database_states_;
  // Goes with the application core's managed state.
  struct CoreToken {
    std::shared_ptr<int> token;
  };
  std::weak_ptr<int> core_alive_;
};

class CommandTest : public ::testing::Test, protected PageCalls {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start_page(root_.path())); }
  void TearDown() override { stop_page(); }

  test_support::ScratchDir root_{"bridge-command"};
};

}  // namespace bridge::testing
