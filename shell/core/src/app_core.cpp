/*
 * Holds the plugin table, carries each page invocation to one handler, and sends events back to
 * the page as scripts. Plugins have to be registered before start(), which runs the set-up hooks
 * once over the table as it then stands. In invoke() the reply travels inside the Invocation, and
 * whether it is still pending after the handler decides if an error is sent here. invoke() also
 * notes the calling document with the event hub, whose list of retired tags later drives the
 * plugins' clean-up hooks.
 */
#include "app_core.hpp"

#include <array>
#include <utility>

#include "shell/fatal.hpp"

namespace shell::internal {

namespace {

// Nine of these names are registered by create(). `__channel__` is not, so the duplicate check in
// add_plugin would miss it and only this list keeps it from being taken.
constexpr std::array<std::string_view, 10> kReservedNames = {"app",   "event", "path",      "window", "webview",
                                                             "image", "menu",  "resources", "tray",   "__channel__"};

std::string not_allowed(std::string_view command) { return "Command " + std::string(command) + " not allowed by ACL"; }

// "plugin:{name}|{command}" -> name; empty when the shape is wrong.
std::string_view plugin_name_of(std::string_view command) {
  // The caller must have checked the "plugin:" prefix, since substr throws on a shorter string.
  // "plugin:app|version" leaves "app|version" and gives "app"; "plugin:app" has no bar and gives
  // an empty name, which no registered plugin has.
  std::string_view rest = command.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  return bar == std::string_view::npos ? std::string_view() : rest.substr(0, bar);
}

}  // namespace

bool is_reserved_plugin_name(std::string_view name) {
  for (std::string_view reserved : kReservedNames) {
    if (name == reserved) return true;
  }
  return false;
}

std::shared_ptr<AppCore> AppCore::create(std::shared_ptr<MainThreadQueue> queue) {
  if (!queue) fatal("shell: an application needs a main-thread queue");
  std::shared_ptr<AppCore> core(new AppCore(std::move(queue)));
  // The shell's own plugins come first; they are not subject to the name rules of add_plugin.
  core->plugins_.push_back(app_plugin());
  core->plugins_.push_back(event_plugin());
  core->plugins_.push_back(path_plugin());
  core->plugins_.push_back(window_plugin());
  // These entries have no handler, so a permitted command in their namespaces is answered as
  // unsupported instead of not found.
  for (const char* name : {"webview", "image", "menu", "resources", "tray"}) {
    core->plugins_.push_back(unsupported_plugin(name));
  }
  return core;
}

AppCore::AppCore(std::shared_ptr<MainThreadQueue> queue) : queue_(std::move(queue)) {}

void AppCore::add_plugin(Plugin plugin) {
  // A bar in the name would make the plugin unreachable: plugin_name_of cuts at the first one, so
  // "plugin:a|b|c" looks up "a".
  if (plugin.name.empty() || plugin.name.find('|') != std::string::npos) {
    fatal("plugin name `" + plugin.name + "` is not a valid plugin name");
  }
  if (is_reserved_plugin_name(plugin.name)) {
    fatal("plugin name `" + plugin.name + "` is reserved by the shell");
  }
  if (find_plugin(plugin.name) != nullptr) fatal("plugin `" + plugin.name + "` is added twice");
  plugins_.push_back(std::move(plugin));
}

const Plugin* AppCore::find_plugin(std::string_view name) const {
  // The result points into plugins_, so a later push_back can invalidate it.
  for (const Plugin& plugin : plugins_) {
    if (plugin.name == name) return &plugin;
  }
  return nullptr;
}

void AppCore::start(Context context) {
  // The context and the main thread are set before the hooks run, so a hook can already read
  // context() and have its emits delivered directly.
  context_.emplace(std::move(context));
  main_thread_ = std::this_thread::get_id();
  AppHandle app = handle();
  for (const Plugin& plugin : plugins_) {
    if (plugin.setup) plugin.setup(app);
  }
}

const Context& AppCore::context() const {
  if (!context_) fatal("shell: the application context was used before the application started");
  return *context_;
}

void AppCore::invoke(const Caller& caller, std::string document, std::string command, std::string args, Reply reply) {
  Invocation call{std::move(command), std::move(args), handle(), CommandScope{}, std::move(document), std::move(reply)};
  events_.note_document(call.document);

  if (!call.command.starts_with("plugin:")) {
    // The application's own commands have no permission entry, but they too answer only the
    // application's own page.
    if (!caller.local_origin) {
      std::move(call.reply).reject(not_allowed(call.command));
      return;
    }
    // A handler may return true and keep the reply to answer later. The error below needs both a
    // false result and a pending reply, so a call already answered gets no second answer.
    bool handled = app_handler_ && app_handler_(call);
    if (!handled && call.reply.pending()) {
      std::move(call.reply).reject("Command " + call.command + " not found");
    }
    return;
  }

  // The check comes before the plugin lookup, so a refused command does not reveal whether its
  // plugin exists. The scope it yields points into the context's ACL, which the core keeps.
  auto scope =
      check_permission(context().acl, call.command, caller.window_label, caller.webview_label, caller.local_origin);
  if (!scope) {
    std::move(call.reply).reject(scope.error());
    return;
  }
  call.scope = *scope;
  const Plugin* plugin = find_plugin(plugin_name_of(call.command));
  bool handled = plugin != nullptr && plugin->handler && plugin->handler(call);
  if (!handled && call.reply.pending()) {
    std::move(call.reply)
        .reject(plugin == nullptr ? "Command " + call.command + " not found"
                                  : "Command " + call.command + " is not supported by this shell");
  }
}

void AppCore::emit(std::string_view event, std::string_view payload_json) {
  // Without an evaluator the event is dropped, not queued for later.
  if (!evaluate_) return;
  for (const std::string& script : events_.delivery_scripts(event, payload_json)) evaluate_(script);
}

std::vector<std::string> AppCore::retire_documents() {
  // The hub lets go of the documents first, so a hook that emits no longer reaches their
  // listeners.
  std::vector<std::string> retired = events_.document_replaced();
  if (retired.empty()) return retired;
  AppHandle app = handle();
  for (const std::string& tag : retired) {
    for (const Plugin& plugin : plugins_) {
      if (plugin.document_retired) plugin.document_retired(app, tag);
    }
  }
  return retired;
}

void AppCore::request_exit(int status) {
  // The status is stored before the loop is told to end, so whoever reads it afterwards sees this
  // value.
  exit_status_.store(status);
  if (quit_) quit_();
}

Plugin unsupported_plugin(std::string name) { return Plugin{std::move(name), {}, {}, {}}; }

}  // namespace shell::internal
