// The way onto the main thread. Every AppHandle hands main-thread work (events for the page, the exit
// request, jobs of plugins) to the application's queue, which runs the jobs on the main thread in the
// order they were posted. The window supplies the queue that feeds the GTK main loop.
#pragma once

#include <functional>

namespace shell::internal {

class MainThreadQueue {
 public:
  using Job = std::move_only_function<void()>;

  virtual ~MainThreadQueue() = default;

  // Any thread. Runs `job` later on the main thread, even when called there.
  virtual void post(Job job) = 0;
};

}  // namespace shell::internal
