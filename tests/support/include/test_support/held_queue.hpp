// A main-thread queue for tests that run no main loop: posted jobs are held, in order, until the test
// runs them on its own thread (or drops them with the queue). The test can also make posters wait,
// to stop a task at the point where it has handed the main thread a job, and close the queue, after
// which jobs are dropped and no poster waits.
//
//   auto queue = std::make_shared<test_support::HeldQueue>();
//   auto core = shell::internal::AppCore::create(queue);
//   ... something posts to the main thread ...
//   EXPECT_EQ(queue->run_held(), 2u);
//
// REQUIRES: the test links shell_core_internals, whose folder holds main_thread_queue.hpp.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

#include "main_thread_queue.hpp"

namespace test_support {

class HeldQueue final : public shell::internal::MainThreadQueue {
 public:
  ~HeldQueue() override { block_posters(false); }

  // While posters are blocked, post() returns only once they are let go again (or the queue is
  // closed): a task that queued an event cannot go on to its next item.
  void post(Job job) override {
    std::unique_lock lock(mutex_);
    if (closed_) return;
    jobs_.push_back(std::move(job));
    changed_.notify_all();
    changed_.wait(lock, [&] { return !block_posters_ || closed_; });
  }

  void block_posters(bool block) {
    std::lock_guard lock(mutex_);
    block_posters_ = block;
    changed_.notify_all();
  }

  // Drops the held jobs; from now on no job is kept, and no poster waits.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    jobs_.clear();
    changed_.notify_all();
  }

  // Runs the jobs held so far, oldest first, on the calling thread; returns how many ran.
  std::size_t run_held() {
    std::deque<Job> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(jobs_);
    }
    for (Job& job : batch) job();
    return batch.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool block_posters_ = false;
  bool closed_ = false;
};

}  // namespace test_support
