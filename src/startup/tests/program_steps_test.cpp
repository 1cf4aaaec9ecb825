// The program's handler of its own commands, in an application whose plugins' set-up has run: the
// synchronisation commands reach the bridge's databases and the connector registry instead of
// answering that synchronisation is missing from the build.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_context/endpoints.hpp"
#include "bridge/bridge.hpp"
#include "json/json.hpp"
#include "ostrel/core_extension.hpp"
#include "quorvel/connector_registry.hpp"
#include "shell/invocation.hpp"
#include "shell/reply.hpp"
#include "startup/run.hpp"
#include "test_support/scratch_dir.hpp"
#include "test_support/shell/headless_app.hpp"

namespace quorvel::startup {
namespace {

class ProgramStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ostrel::client::load_core_extension());
    std::filesystem::create_directories(root_ / "com.quorvelhq.till");
    ::setenv("XDG_DATA_HOME", root_.path().c_str(), 1);
    std::vector<shell::Plugin> plugins;
    plugins.push_back(steps_.build_bridge_plugin());
    app_.emplace(std::move(plugins),
                 test_support::HeadlessOptions{.commands = {"plugin:ostrel|ostrel", "plugin:ostrel|handle_counts"}});
    app_->app().manage(ConnectorRegistry{});
  }
  void TearDown() override { app_.reset(); }

  // One command through the program's handler on the main thread, as the shell hands it over;
  // "ok " or "error " and the answer's JSON, or "not handled".
  std::string command(std::string name, std::string args) {
    auto answered = std::make_shared<std::promise<shell::Reply::Outcome>>();
    std::future<shell::Reply::Outcome> outcome = answered->get_future();
    bool handled = false;
    app_->run_on_main_thread([&] {
      shell::Invocation call{
          name,        std::move(args),
          app_->app(), {},
          "doc-1",     shell::Reply(name, [answered](shell::Reply::Outcome o) { answered->set_value(std::move(o)); })};
      handled = steps_.command_handler(call);
    });
    if (!handled) return "not handled";
    if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "no answer";
    shell::Reply::Outcome o = outcome.get();
    return (o.ok ? "ok " : "error ") + o.json;
  }

  StartupSteps steps_ = program_steps();
  test_support::ScratchDir root_{"program-steps"};
  std::optional<test_support::HeadlessApp> app_;
};

TEST_F(ProgramStepsTest, TheSynchronisationCommandsAreWired) {
  struct Case {
    std::string name;
    std::string args;
    std::string answer;
  } cases[] = {
      {"ostrel_update_token", R"({"nativeHandle":4,"payloadToken":"t"})",
       R"(error "no connector registered for handle 4")"},
      {"ostrel_connect",
       R"({"nativeHandle":9,"apiBaseUrl":"https://a.example","ostrelUrl":"https://o.example","payloadToken":"t"})",
       R"(error "Handle 9 is not valid for the caller.")"},
      {"ostrel_disconnect", R"({"nativeHandle":9})", R"(error "Handle 9 is not valid for the caller.")"},
      {"greet", R"({"name":"Till"})", R"(ok "Hello, Till! This greeting comes from the till's native side.")"},
      {"ensure_app_data_dir", "{}", "ok " + json::to_json(json::Value((root_ / "com.quorvelhq.till").string()))},
      {"Greet", "{}", "not handled"},
  };
  for (const Case& c : cases) EXPECT_EQ(command(c.name, c.args), c.answer) << c.name;
  EXPECT_EQ(app_->app().state<ConnectorRegistry>().size(), 0u);
}

// What the bridge holds is told to a development build's page only, for the long runs against the
// development back end; a release build's bridge does not know the command.
TEST_F(ProgramStepsTest, TheBridgeCountsAreAnsweredInADevelopmentBuildOnly) {
  std::optional<shell::Reply::Outcome> counts = app_->start_invoke("doc-1", "plugin:ostrel|handle_counts", "{}").wait();
  ASSERT_TRUE(counts);
  if (app_context::endpoints::kDevelopmentBuild) {
    EXPECT_EQ(counts->json,
              R"({"databases":0,"connections":0,"subscriptions":0,"readersOut":0,"writersOut":0,"statements":0})");
    EXPECT_TRUE(counts->ok);
  } else {
    const std::string refusal = "Command plugin:ostrel|handle_counts is not supported by this shell";
    EXPECT_EQ(counts->json, json::to_json(json::Value(refusal)));
    EXPECT_FALSE(counts->ok);
  }
}

}  // namespace
}  // namespace quorvel::startup
