#include "shell/builder.hpp"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app_core.hpp"
#include "main_queue.hpp"
#include "test_probes.hpp"
#include "webview.hpp"

namespace shell {

Builder::Builder() : core_(internal::AppCore::create(internal::MainQueue::create())) {}

AppHandle Builder::handle() const { return core_->handle(); }

Builder& Builder::plugin(Plugin plugin) {
  core_->add_plugin(std::move(plugin));
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  core_->set_app_handler(std::move(handler));
  return *this;
}

Builder& Builder::page_console_to_stdout(bool on) {
  page_console_to_stdout_ = on;
  return *this;
}

RunError Builder::run(Context context) && {
  if (context.windows.empty()) return {"the application context has no window"};
  // Desktop integration (window class, application name) follows the identity.
  g_set_prgname(context.identity.identifier.c_str());
  g_set_application_name(context.identity.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return {"cannot open the display"};
  internal::probes::mark(internal::probes::Stage::kGtkReady);

  const WindowConfig window = context.windows.front();
  core_->start(std::move(context));
  internal::probes::mark(internal::probes::Stage::kPluginsReady);
  auto host = internal::WebviewHost::create(
      core_, window, {.automation = internal::started_for_automation(), .console_to_stdout = page_console_to_stdout_});
  if (!host) return {host.error()};
  internal::probes::mark(internal::probes::Stage::kWebviewBuilt);
  (*host)->show();
  gtk_main();

  // The window is gone: the process ends here, with no destructor of application state run
  // (databases, actors and requests in flight are simply dropped).
  std::fflush(nullptr);
  std::_Exit(core_->exit_status());
}

}  // namespace shell
