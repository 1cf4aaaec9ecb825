// A handle to the running application, for commands, plugins and their tasks.
//
// Copies are cheap and refer to the one application. Every member may be called from any thread:
// work for the GTK main thread (emitting to the page included) goes through the shell's
// cross-thread queue, which runs jobs on the main loop in the order they were queued.
//
//   void on_rows_changed(const shell::AppHandle& app, std::string key) {   // a runtime thread
//     app.emit("table-updates:" + key, R"(["orders"])");
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/context.hpp"
#include "shell/state.hpp"

namespace shell {

namespace internal {
class AppCore;
}

class AppHandle {
 public:
  AppHandle() = default;  // refers to no application; REQUIRES a real handle for every call
  explicit AppHandle(std::shared_ptr<internal::AppCore> core) : core_(std::move(core)) {}

  // Managed state (see shell/state.hpp): managing a type twice is fatal, and so is state<T>() for a
  // type nobody manages.
  template <class T>
  void manage(T value) const {
    registry().manage(std::move(value));
  }
  template <class T>
  T& state() const {
    return registry().get<T>();
  }
  template <class T>
  T* try_state() const {
    return registry().try_get<T>();
  }

  // Queues `job` for the main loop (runs it later even when called on the main thread).
  void run_on_main_thread(std::move_only_function<void()> job) const;
  bool on_main_thread() const;

  // Emits an event to the listeners of the page. REQUIRES: `payload_json` is one well-formed JSON
  // value.
  void emit(std::string event, std::string payload_json) const;

  // The application context. REQUIRES: the application has been started (Builder::run).
  const Context& context() const;

  // Ends the event loop; the process then exits with `status`.
  void exit(int status) const;

  internal::AppCore* core() const { return core_.get(); }

 private:
  StateRegistry& registry() const;
  std::shared_ptr<internal::AppCore> core_;
};

}  // namespace shell
