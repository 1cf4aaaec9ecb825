/*
 * Forwards each call to the shared AppCore; emit and exit act at once on the main thread and are
 * queued from other threads, which keeps the core's unlocked members on one thread.
 */
#include "shell/app_handle.hpp"

#include <utility>

#include "app_core.hpp"

namespace shell {

StateRegistry& AppHandle::registry() const { return core_->state(); }

void AppHandle::run_on_main_thread(std::move_only_function<void()> job) const { core_->queue().post(std::move(job)); }

bool AppHandle::on_main_thread() const { return core_->on_main_thread(); }

void AppHandle::emit(std::string event, std::string payload_json) const {
  if (core_->on_main_thread()) {
    core_->emit(event, payload_json);
    return;
  }
  // The job captures core_ and the moved strings, not this handle, which may be gone when it runs.
  core_->queue().post(
      [core = core_, event = std::move(event), payload = std::move(payload_json)] { core->emit(event, payload); });
}

const Context& AppHandle::context() const { return core_->context(); }

void AppHandle::exit(int status) const {
  if (core_->on_main_thread()) {
    core_->request_exit(status);
    return;
  }
  core_->queue().post([core = core_, status] { core->request_exit(status); });
}

}  // namespace shell
