// Assembling and running the application: plugins, managed state, the one handler of the
// application's own commands, then the window from the context and the GTK main loop.
//
//   shell::Builder builder;
//   builder.plugin(shell::opener_plugin({.intercept_links = true}));
//   builder.plugin(shell::http_plugin());
//   builder.manage(ConnectorRegistry{});
//   builder.invoke_handler(dispatch_native_command);
//   shell::RunError error = std::move(builder).run(std::move(context));  // returns only on failure
//   shell::fatal("running the application failed: " + error.message);
//
// run() starts GTK, runs the plugins' set-up hooks in the order the plugins were added, creates the
// window of the context with its webview, serves the embedded assets under the fixed origin
// quorvel://localhost and loads the window's page (unless the program was started for automation,
// see below), and runs the main loop on the calling thread, which becomes the main thread. When the
// window closes the process exits with status 0 (or the status given to AppHandle::exit); no
// destructor of application state runs.
//
// Started with the option --automation (as a WebDriver session starts it, through its browser
// options' arguments), the shell lets the driver control its webview and leaves the navigation to
// the driver.
//
// A program built for tests may have the webview write the page's console messages to standard
// output (page_console_to_stdout), where a test that reads the program's output finds them.
#pragma once

#include <memory>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"

namespace shell {

struct RunError {
  std::string message;
};

class Builder {
 public:
  Builder();
  Builder(Builder&&) noexcept = default;

  // Fatal: a name of the shell's own plugins ("app", "event", "path", "window", "webview", "image",
  // "menu", "resources", "tray"), a name added before, or a name that is empty or holds "|".
  Builder& plugin(Plugin plugin);

  // Fatal when T is managed already.
  template <class T>
  Builder& manage(T value) {
    handle().manage(std::move(value));
    return *this;
  }

  // The handler of every command whose name does not begin with "plugin:". Installed once; a
  // second call replaces the first.
  Builder& invoke_handler(CommandHandler handler);

  // Off unless set: a released program keeps the page's console to itself.
  Builder& page_console_to_stdout(bool on);

  // Returns only when the application cannot be started.
  [[nodiscard]] RunError run(Context context) &&;

 private:
  AppHandle handle() const;
  std::shared_ptr<internal::AppCore> core_;
  bool page_console_to_stdout_ = false;
};

}  // namespace shell
