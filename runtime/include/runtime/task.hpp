// Spawning tasks, joining and aborting them.
//
// `spawn` starts a task on its own strand of the runtime and returns a
// `JoinHandle`. Dropping the handle detaches the task (it keeps running);
// `abort()` cancels it from any thread, which cancels whatever it is waiting on and
// unwinds it. `AbortOnDrop` is the owning variant for sub-tasks whose life is
// bounded by their owner.
//
//   runtime::JoinHandle<int> h = runtime::spawn(fetch_count());
//   ...
//   runtime::JoinResult<int> r = co_await h.join();
//   if (!r) { /* aborted */ }
//
// A task that lets an exception other than cancellation escape is a bug: it is
// reported on stderr and the process terminates.
#pragma once

#include <expected>
#include <memory>
#include <utility>

#include "runtime/executor.hpp"
#include "runtime/oneshot.hpp"

namespace runtime {

// The outcome of a task that was aborted before it finished.
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

template <class T>
using JoinResult = std::expected<T, Cancelled>;

namespace internal {
struct TaskControl;
}

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;  // refers to no task
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // False for a default-constructed, moved-from or detached handle.
  bool valid() const noexcept { return control_ != nullptr; }

  // Waits for the task and gives its result, or `Cancelled` if it was aborted.
  // Cancelling the join itself does not touch the task.
  // REQUIRES: valid() and the result not taken yet (by join(), try_join() or a
  // select over this handle).
  Task<JoinResult<T>> join();

  // The result if the task has finished, nullopt otherwise (the result is taken).
  std::optional<JoinResult<T>> try_join();

  // Requests cancellation; returns at once. Safe from any thread, any number of
  // times, also after the task finished. REQUIRES: valid().
  void abort() const;

  // True once the task has finished (completed or unwound after abort).
  bool is_finished() const;

  // Lets the task run on without a handle.
  void detach() noexcept;

  // For select(): the task's result, as join() gives it.
  auto select_arm();

 private:
  template <class U>
  friend JoinHandle<U> spawn_on(Executor ex, Task<U> task);

  std::shared_ptr<internal::TaskControl> control_;
  OneshotReceiver<JoinResult<T>> result_;
};

// Starts `task` on a new strand of the runtime.
template <class T>
JoinHandle<T> spawn(Task<T> task);

// Starts `task` on `ex` (which must be a strand if the task is ever aborted from
// another thread). When called from a task on that same strand, the new task runs
// at once until its first wait, before spawn returns.
template <class T>
JoinHandle<T> spawn_on(Executor ex, Task<T> task);

// Starts `task` on a new strand with no handle; its result is dropped.
template <class T>
void spawn_detached(Task<T> task);

// Owns a spawned task: aborts it when destroyed. Use for sub-tasks that must not
// outlive their owner (an actor's running sync pass, the inner task of a timeout).
template <class T>
class AbortOnDrop {
 public:
  AbortOnDrop() = default;
  explicit AbortOnDrop(JoinHandle<T> handle) : handle_(std::move(handle)) {}
  AbortOnDrop(AbortOnDrop&&) noexcept = default;
  AbortOnDrop& operator=(AbortOnDrop&& other) noexcept;
  ~AbortOnDrop();

  JoinHandle<T>& handle() noexcept { return handle_; }
  JoinHandle<T>* operator->() noexcept { return &handle_; }
  // Gives the handle back without aborting.
  JoinHandle<T> release() noexcept { return std::move(handle_); }

 private:
  JoinHandle<T> handle_;
};

// Reschedules the current task once: posts its continuation to its executor, so
// other ready work gets a turn. A cancellation point: throws operation_aborted
// when the task was cancelled meanwhile.
Task<void> yield_once();

}  // namespace runtime

#include "runtime/internal/task_impl.hpp"
