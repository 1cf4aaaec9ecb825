// A main-thread queue for tests that run no main loop: posted jobs are held, in order, until the test
// runs them (or drops them with the queue).
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include "main_thread_queue.hpp"

namespace shell::internal {

class HeldQueue final : public MainThreadQueue {
 public:
  void post(Job job) override {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }

  // Runs the jobs posted so far, oldest first, on the calling thread; returns how many ran.
  std::size_t run_held() {
    std::vector<Job> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(jobs_);
    }
    for (Job& job : batch) job();
    return batch.size();
  }

 private:
  std::mutex mutex_;
  std::vector<Job> jobs_;
};

}  // namespace shell::internal
