// The outcome of a piece of work that runs at most once however many tasks ask for it at once: one
// atomic word (not started, running, done), a wake-up event for the tasks that wait while it runs,
// and the result, written once before the word says done.
//
// The task that wins the start runs the work under a RunningGuard; if that task is cancelled before
// it finishes (it can only be while it waits), the guard puts the word back to not started and wakes
// the waiters, one of which then runs the work from the beginning.
#pragma once
#include <atomic>
#include <cstdint>
#include <optional>

#include "ostrel/error.hpp"
#include "ostrel/sql.hpp"
#include "runtime/event.hpp"

namespace ostrel::client {

class SharedFuture {
 public:
  enum State : std::uint8_t { kNotStarted = 0, kRunning = 1, kDone = 2 };

  // What the caller should do now: run the work (it moved the word to running), wait (another task
  // runs it; the listener was registered before the second look), or take the result.
  enum class Turn { kRun, kWait, kDone };
  Turn begin(runtime::EventListener& listener);

  // Stores the outcome, marks done and wakes every waiter. Called once, by the runner.
  void finish(Status result);
  // The stored outcome; REQUIRES: begin() gave kDone.
  Status result() const;

  State state() const;

  class RunningGuard {
   public:
    explicit RunningGuard(SharedFuture& future) : future_(&future) {}
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;
    ~RunningGuard();
    void disarm() { future_ = nullptr; }

   private:
    SharedFuture* future_;
  };

 private:
  std::atomic<std::uint8_t> state_{kNotStarted};
  runtime::Event event_;
  std::optional<OstrelError> error_;
};

}  // namespace ostrel::client
