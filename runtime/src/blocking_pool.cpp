#include "blocking_pool.hpp"

#include <pthread.h>

#include <thread>
#include <utility>

namespace runtime::internal {
namespace {

thread_local bool t_in_job = false;

}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds keep_alive)
    : max_threads_(max_threads), keep_alive_(keep_alive) {}

void BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lock(m_);
  jobs_.push_back(std::move(job));
  if (stopped_) return;  // the process is exiting; nothing runs it
  // Every queued job needs an idle thread of its own; idle_ counts threads that
  // have not yet picked anything up, so compare with the whole queue.
  if (idle_ >= jobs_.size()) {
    ready_.notify_one();
    return;
  }
  if (threads_ >= max_threads_) return;  // queued; the next free thread takes it
  ++threads_;
  lock.unlock();
  std::thread(&BlockingPool::work, this).detach();
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(m_);
  return threads_;
}

void BlockingPool::stop(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(m_);
  stopped_ = true;
  const std::size_t self = t_in_job ? 1 : 0;
  job_done_.wait_until(lock, deadline, [&] { return busy_ <= self; });
}

void BlockingPool::work() {
  pthread_setname_np(pthread_self(), "quorvel-block");
  std::unique_lock lock(m_);
  for (;;) {
    if (stopped_) {
      // As the runtime's workers do at exit: the thread stays, parked, so that
      // its thread-local destructors do not run while the process exits.
      ready_.wait(lock, [] { return false; });
    }
    if (jobs_.empty()) {
      ++idle_;
      bool got = ready_.wait_for(lock, keep_alive_, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
      if (stopped_) continue;
    }
    std::move_only_function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    ++busy_;
    lock.unlock();
    t_in_job = true;
    job();
    job = nullptr;  // whatever the job held goes before the thread sleeps again
    t_in_job = false;
    lock.lock();
    --busy_;
    job_done_.notify_all();
  }
}

}  // namespace runtime::internal
