// The program's own start-up steps: the generated context with the embedded page, the bridge
// plugin, the application's managed state and the handler of its native commands.
#include <memory>
#include <string>
#include <utility>

#include "app_context/context.hpp"
#include "app_context/embedded_assets.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "quorvel/connector_registry.hpp"
#include "quorvel/native_commands.hpp"
#include "shell/plugin.hpp"
#include "startup/run.hpp"

namespace quorvel::startup {

namespace {

// The bridge's managed state. Until the bridge's own plugin takes its place (with its `Ostrel`
// and its command), the plugin `ostrel` is registered with this empty state, so that start-up has
// its final shape; its command answers that this build does not carry it out.
struct Ostrel {};

shell::Plugin bridge_plugin_placeholder() {
  return shell::PluginBuilder("ostrel").setup([](const shell::AppHandle& app) { app.manage(Ostrel{}); }).build();
}

// Hands an invocation of the application's own commands to the native command dispatcher.
bool dispatch_to_native_commands(shell::Invocation& call) {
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
  TillApp app{call.app.context().identity.identifier, nullptr};
  if (dispatch_native_command(native, app)) return true;
  call.reply = std::move(*reply);
  return false;
}

}  // namespace

StartupSteps program_steps() {
  return StartupSteps{
      .build_context = [] { return app_context::make_app_context(app_context::embedded_assets()); },
      .build_bridge_plugin = bridge_plugin_placeholder,
      .manage_state = [](shell::Builder& builder) { builder.manage(ConnectorRegistry{}); },
      .command_handler = dispatch_to_native_commands,
  };
}

void run() { run_with(program_steps()); }

}  // namespace quorvel::startup
