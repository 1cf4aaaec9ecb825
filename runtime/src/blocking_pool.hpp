// The pool that runs blocking work beside the runtime's workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace runtime::internal {

// Threads are started on demand, up to `max_threads`; a thread that finds no work
// for `keep_alive` retires, so a burst of blocking calls does not leave hundreds
// of idle threads behind. Jobs beyond the limit queue up in order.
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Never destroyed while threads run: the pool belongs to the process-wide
  // runtime, which lives until exit.
  ~BlockingPool() = default;

  void submit(std::move_only_function<void()> job);
  std::size_t thread_count() const;

  // For the process's exit: no job starts any more (queued and later ones stay
  // queued for good), threads stay parked rather than retire, and the caller waits
  // until the jobs running now have returned or `deadline` has passed, whichever
  // comes first. A job cannot be interrupted, and one may be blocked for good,
  // hence the deadline. A job that calls this itself is not waited for.
  void stop(std::chrono::steady_clock::time_point deadline);

 private:
  void work();

  const std::size_t max_threads_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex m_;
  std::condition_variable ready_;
  std::condition_variable job_done_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;  // threads inside a job
  bool stopped_ = false;
};

}  // namespace runtime::internal
