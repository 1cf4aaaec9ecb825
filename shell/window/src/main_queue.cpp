#include "main_queue.hpp"

#include <utility>

namespace shell::internal {

std::shared_ptr<MainQueue> MainQueue::create(GMainContext* context) {
  return std::shared_ptr<MainQueue>(new MainQueue(context));
}

MainQueue::MainQueue(GMainContext* context)
    : context_(retain<GMainContextPtr>(context != nullptr ? context : g_main_context_default())) {}

void MainQueue::post(Job job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (keep_alive_) return;  // a source is attached and has not run yet
    // Held until the source has run. Passed under the lock rather than through the source's data,
    // so that every hand-over between threads goes through mutex_.
    keep_alive_ = shared_from_this();
  }
  auto source = adopt<GSourcePtr>(g_idle_source_new());
  // Default priority, not idle: queued work (replies, events) must not wait behind redraws.
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), &MainQueue::drain, this, nullptr);
  g_source_attach(source.get(), context_.get());  // the context keeps the source until it has run
}

gboolean MainQueue::drain(gpointer data) {
  auto* queue = static_cast<MainQueue*>(data);
  std::vector<Job> batch;
  std::shared_ptr<MainQueue> keep_alive;
  {
    std::lock_guard lock(queue->mutex_);
    batch.swap(queue->jobs_);
    keep_alive = std::move(queue->keep_alive_);
  }
  for (Job& job : batch) job();
  return G_SOURCE_REMOVE;
}

}  // namespace shell::internal
