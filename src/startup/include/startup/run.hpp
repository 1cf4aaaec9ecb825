// Program start-up: assembles the webview application, builds the generated application context
// on its own thread, and hands the main thread to the shell's event loop. Start-up is the one place
// that wires plugins into the application.
//
//   int main() { quorvel::startup::run(); }
//
// The application is put together from steps so that a test can start it with steps of its own. The
// builder is complete (plugins, managed state, the command handler) before the context is built, and
// the shell's run call takes both; it returns only with an error.
//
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

// The program's start: the allocator's policy (base/allocation.hpp), then run_with(program_steps()).
[[noreturn]] void run();
[[noreturn]] void run_with(StartupSteps steps);

// The stack size of the start-up thread.
inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;
// Its name (as the system shows it: at most 15 characters).
inline constexpr const char* kStartupThreadName = "create-context";

}  // namespace quorvel::startup
