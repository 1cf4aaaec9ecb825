// The program's own start-up steps: the generated context with the embedded page, the bridge
// plugin, the application's managed state and the handler of its native commands.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app_context/context.hpp"
#include "app_context/embedded_assets.hpp"
#include "app_context/endpoints.hpp"
#include "base/allocation.hpp"
#include "bridge/bridge.hpp"
#include "connector/sync_commands.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "quorvel/connector_registry.hpp"
#include "quorvel/native_commands.hpp"
#include "shell/plugin.hpp"
#include "shell/test_probes.hpp"
#include "startup/run.hpp"

namespace quorvel::startup {

namespace {

// What the application's own commands are given: made once, at the first command. The window loads
// the page only after every plugin's set-up has run, so by then the bridge's state exists; the
// connector registry was managed before the run.
struct SharedTillApp {
  std::once_flag made;
  std::optional<TillApp> app;

  const TillApp& get(const shell::AppHandle& handle) {
    std::call_once(made, [&] {
      app.emplace(
          TillApp{handle.context().identity.identifier,
                  connector::make_sync_commands(handle.state<bridge::Ostrel>(), handle.state<ConnectorRegistry>())});
    });
    return *app;
  }
};

// Hands an invocation of the application's own commands to the native command dispatcher.
bool dispatch_to_native_commands(SharedTillApp& till, shell::Invocation& call) {
  auto arguments = json::parse_value(call.args);
  if (!arguments) {
    std::move(call.reply).reject("invalid args for command `" + call.command + "`: " + arguments.error().display());
    return true;
  }
  // Shared with the reply sender, so that the reply is still ours to answer when the dispatcher
  // does not know the command.
  auto reply = std::make_shared<shell::Reply>(std::move(call.reply));
  NativeInvocation native{call.command, std::move(*arguments), [reply](CommandReply outcome) {
                            if (outcome) {
                              std::move(*reply).resolve(json::to_json(*outcome));
                            } else {
                              std::move(*reply).reject(outcome.error());
                            }
                          }};
  if (dispatch_native_command(native, till.get(call.app))) return true;
  call.reply = std::move(*reply);
  return false;
}

}  // namespace

StartupSteps program_steps() {
  return StartupSteps{
      .build_context = [] { return app_context::make_app_context(app_context::embedded_assets()); },
      // A development build answers the bridge's counts too, for the tests of long runs.
      .build_bridge_plugin =
          [] {
            return bridge::build_bridge_plugin(app_context::endpoints::kDevelopmentBuild
                                                   ? bridge::BridgeCommands::kPageAndCounts
                                                   : bridge::BridgeCommands::kPage);
          },
      .manage_state = [](shell::Builder& builder) { builder.manage(ConnectorRegistry{}); },
      .command_handler = [till = std::make_shared<SharedTillApp>()](
                             shell::Invocation& call) { return dispatch_to_native_commands(*till, call); },
  };
}

void run() {
  // The program's entry calls nothing before this.
  shell::mark_startup(shell::StartupStage::kMainEntered);
  // Before any other thread starts: the allocator's policy is set once, for the whole process.
  base::keep_freed_memory();
  run_with(program_steps());
}

}  // namespace quorvel::startup
