// Program start-up: assembles the webview application, builds the generated application context
// on its own thread, and hands the main thread to the shell's event loop. Start-up is the one place
// that wires plugins into the application.
//
//   int main() { quorvel::startup::run(); }
//
// Order (the builder is complete before the context is built), after the allocator's policy
// (base/allocation.hpp):
//   1. the default application builder
//   2. the URL-opener plugin `opener`, link interception on
//   3. the HTTP plugin `http`
//   4. the database bridge plugin `ostrel`
//   5. the managed state of the application (an empty ConnectorRegistry)
//   6. the one handler of the application's own commands (the program's makes its synchronisation
//      commands at the first command, over the bridge's state and the ConnectorRegistry)
//   7. the context, built on the thread "create-context" with an 8 MiB stack, waited for
//   8. the shell's run call with the context; it does not return while the application runs
// Exit status: 0 after the window is closed; 101 after a fatal error during start-up. A context
// builder that fails leaves one line on standard error and no window.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

#include "shell/builder.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

namespace quorvel::startup {

// What start-up puts together, one step each; `program_steps()` gives the program's own.
struct StartupSteps {
  // Runs on the start-up thread; a failure, as a value, ends start-up with the one failure line.
  std::function<std::expected<shell::Context, std::string>()> build_context;
  std::function<shell::Plugin()> build_bridge_plugin;
  // Registers the application's managed state on the builder.
  std::function<void(shell::Builder&)> manage_state;
  shell::CommandHandler command_handler;
};

StartupSteps program_steps();

// run_with(program_steps()).
[[noreturn]] void run();
[[noreturn]] void run_with(StartupSteps steps);

// The stack size of the start-up thread.
inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;
// Its name (as the system shows it: at most 15 characters).
inline constexpr const char* kStartupThreadName = "create-context";

}  // namespace quorvel::startup
