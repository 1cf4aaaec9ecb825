// Program start-up: assembles the webview application, builds the generated application context
// on its own thread, and hands the main thread to the shell's event loop.
//
//   int main() { quorvel::run(); }
//
// Order (the builder is complete before the context is built):
//   1. the default application builder
//   2. the URL-opener plugin `opener`, link interception on
//   3. the HTTP plugin `http`
//   4. the database bridge plugin `ostrel`
//   5. the managed state of the application (an empty ConnectorRegistry)
//   6. the one handler of the application's own commands
//   7. the context, built on the thread "create-context" with an 8 MiB stack, waited for
//   8. the shell's run call with the context; it does not return while the application runs
// Exit status: 0 after the window is closed; 101 after a fatal error during start-up. A context
// builder that fails leaves one line on standard error and no window.
#pragma once

#include <functional>

#include "shell/builder.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

namespace quorvel {

// The pieces start-up puts together; `program_parts()` gives the program's own.
struct StartupParts {
  // Runs on the start-up thread. A failure is fatal: it ends the process itself, or throws.
  std::function<shell::Context()> build_context;
  std::function<shell::Plugin()> build_bridge_plugin;
  // Registers the application's managed state on the builder.
  std::function<void(shell::Builder&)> manage_state;
  shell::CommandHandler command_handler;
};

StartupParts program_parts();

// run_with(program_parts()).
[[noreturn]] void run();
[[noreturn]] void run_with(StartupParts parts);

// The stack size of the start-up thread.
inline constexpr std::size_t kStartupStackSize = 8 * 1024 * 1024;
// Its name (as the system shows it: at most 15 characters).
inline constexpr const char* kStartupThreadName = "create-context";

}  // namespace quorvel
