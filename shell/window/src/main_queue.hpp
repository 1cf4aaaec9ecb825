// The cross-thread queue into the GTK main loop.
//
// Any thread posts a job; the main loop runs the jobs in the order they were posted, a batch per
// turn of the loop. One GLib idle source is attached per batch rather than per job, so a burst of
// posts (events of a busy sync) costs one wake-up.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "gobject_ptr.hpp"
#include "main_thread_queue.hpp"

namespace shell::internal {

class MainQueue final : public MainThreadQueue, public std::enable_shared_from_this<MainQueue> {
 public:
  // `context`: the main context whose loop runs the jobs; nullptr for the default one.
  static std::shared_ptr<MainQueue> create(GMainContext* context = nullptr);
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Any thread.
  void post(Job job) override;

 private:
  explicit MainQueue(GMainContext* context);
  static gboolean drain(gpointer self);

  GMainContextPtr context_;
  std::mutex mutex_;
  std::vector<Job> jobs_;  // guarded by mutex_
  // Guarded by mutex_: set while an idle source is attached and has not run yet.
  std::shared_ptr<MainQueue> keep_alive_;
};

}  // namespace shell::internal
