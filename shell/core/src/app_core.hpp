// The application inside the shell: plugins, managed state, the application's command handler,
// the context, the event listeners, and the routing of every invocation through the permission
// check to its handler. The builder, every AppHandle and the webview share it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "events.hpp"
#include "main_thread_queue.hpp"
#include "shell/context.hpp"
#include "shell/invocation.hpp"
#include "shell/plugin.hpp"
#include "shell/reply.hpp"
#include "shell/state.hpp"

namespace shell::internal {

// Where an invocation comes from, as the webview establishes it.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  // The main frame shows the application's own origin.
  bool local_origin = false;
};

// Names of the shell's own plugins; no application plugin may take one.
bool is_reserved_plugin_name(std::string_view name);

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  // REQUIRES: `queue` is not null.
  static std::shared_ptr<AppCore> create(std::shared_ptr<MainThreadQueue> queue);
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  StateRegistry& state() { return state_; }
  MainThreadQueue& queue() { return *queue_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // --- While building (main thread).
  // Fatal for a reserved, repeated, empty or malformed name.
  void add_plugin(Plugin plugin);
  void set_app_handler(CommandHandler handler) { app_handler_ = std::move(handler); }

  // Takes the context, makes the calling thread the main thread, and runs the plugins' set-up
  // hooks in the order the plugins were added.
  void start(Context context);
  bool started() const { return context_.has_value(); }
  const Context& context() const;  // REQUIRES: started()
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // --- Main thread, once started.
  // Routes one invocation: the caller check, the permission check, then the handler. `reply` is
  // always answered (by the handler, or here with the refusal).
  void invoke(const Caller& caller, std::string document, std::string command, std::string args, Reply reply);

  // Delivers an event to the page's listeners. REQUIRES: `payload_json` is one JSON value.
  void emit(std::string_view event, std::string_view payload_json);
  EventHub& events() { return events_; }

  // Every document seen so far went away: the main frame committed another document, or the web
  // process ended. Their listeners are dropped, and each plugin's document_retired hook hears
  // every tag that retired, once: tag by tag in byte order, for each tag the plugins in the order
  // they were added. Returns those tags (none when no document was live).
  std::vector<std::string> retire_documents();

  // How scripts reach the page (set by the webview; tests capture them).
  void set_evaluator(std::function<void(const std::string& script)> evaluate) { evaluate_ = std::move(evaluate); }
  // How the main loop is ended (set by the webview).
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }
  // The title the window shows right now (set by the webview).
  void set_title_getter(std::function<std::string()> title) { title_ = std::move(title); }
  std::string window_title() const { return title_ ? title_() : std::string(); }

  void request_exit(int status);
  int exit_status() const { return exit_status_.load(); }

 private:
  explicit AppCore(std::shared_ptr<MainThreadQueue> queue);
  const Plugin* find_plugin(std::string_view name) const;

  StateRegistry state_;
  std::shared_ptr<MainThreadQueue> queue_;
  std::vector<Plugin> plugins_;
  CommandHandler app_handler_;
  std::optional<Context> context_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  EventHub events_;
  std::function<void(const std::string&)> evaluate_;
  std::function<void()> quit_;
  std::function<std::string()> title_;
  std::atomic<int> exit_status_{0};
};

// The shell's own plugins, added by every application before its own.
Plugin app_plugin();
Plugin event_plugin();
Plugin path_plugin();
Plugin window_plugin();
// A namespace of the permission table whose commands this shell does not carry out.
Plugin unsupported_plugin(std::string name);

}  // namespace shell::internal
