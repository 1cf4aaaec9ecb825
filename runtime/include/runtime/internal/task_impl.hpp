// Template definitions for task.hpp.
//
// A spawned task runs inside task_body(), which is the spawn boundary: it turns
// the unwinding of an aborted task into a Cancelled result and treats any other
// escaping exception as fatal. The TaskControl carries the cancellation signal
// bound to the task's co_spawn; abort() emits it on the task's own strand,
// because asio's cancellation slots are not safe to use from two threads at once.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/internal/waiter.hpp"

namespace runtime {
namespace internal {

struct TaskControl {
  explicit TaskControl(Executor ex) : executor(std::move(ex)) {}
  Executor executor;
  // Only touched on `executor` (emplaced by co_spawn before the task can run).
  asio::cancellation_signal signal;
  std::atomic<bool> finished{false};
};

inline bool is_cancellation(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

template <class T>
Task<void> task_body(Task<T> task, OneshotSender<JoinResult<T>> tx, std::shared_ptr<TaskControl> control) {
  std::optional<JoinResult<T>> result;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      result.emplace();
    } else {
      result.emplace(co_await std::move(task));
    }
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (!is_cancellation(e)) task_failed(e);
    result.emplace(std::unexpected(Cancelled{}));
  }
  // Finished before the result is visible, so a joiner never sees a result of a
  // task that still claims to run.
  control->finished.store(true, std::memory_order_release);
  (void)tx.send(std::move(*result));  // a detached task's result has nobody to go to
}

template <class T>
Task<void> detached_body(Task<T> task) {
  try {
    co_await std::move(task);
  } catch (...) {
    std::exception_ptr e = std::current_exception();
    if (!is_cancellation(e)) task_failed(e);
  }
}

// The co_spawn completion. The control (and with it the cancellation signal that
// owns the task's cancellation state) is released only from a later handler:
// this one may run inline while the task's coroutine stack is still being torn
// down.
struct TaskDone {
  std::shared_ptr<TaskControl> control;
  void operator()(std::exception_ptr e) {
    if (e) task_failed(e);
    Executor ex = control->executor;
    asio::post(ex, [c = std::move(control)]() mutable { c.reset(); });
  }
};

}  // namespace internal

template <class T>
JoinHandle<T> spawn_on(Executor ex, Task<T> task) {
  auto control = std::make_shared<internal::TaskControl>(ex);
  auto [tx, rx] = oneshot<JoinResult<T>>();
  JoinHandle<T> handle;
  handle.control_ = control;
  handle.result_ = std::move(rx);
  asio::cancellation_slot slot = control->signal.slot();
  asio::co_spawn(ex, internal::task_body(std::move(task), std::move(tx), control),
                 asio::bind_cancellation_slot(slot, internal::TaskDone{control}));
  return handle;
}

template <class T>
JoinHandle<T> spawn(Task<T> task) {
  return spawn_on(Executor(asio::make_strand(executor())), std::move(task));
}

template <class T>
void spawn_detached(Task<T> task) {
  asio::co_spawn(asio::make_strand(executor()), internal::detached_body(std::move(task)), internal::IgnoreCompletion{});
}

// Not a coroutine: the wait takes hold of the result's state when join() is
// called, so it does not depend on the handle outliving an unstarted join.
template <class T>
Task<JoinResult<T>> JoinHandle<T>::join() {
  if (!control_) internal::fatal("JoinHandle::join on a handle without a task");
  return internal::wait_one(select_arm());
}

template <class T>
std::optional<JoinResult<T>> JoinHandle<T>::try_join() {
  if (!control_) internal::fatal("JoinHandle::try_join on a handle without a task");
  auto r = result_.try_receive();
  if (r) return std::move(*r);
  if (r.error() == TryReceiveError::kClosed && is_finished())
    internal::fatal("JoinHandle: the result was already taken");
  if (r.error() == TryReceiveError::kClosed) return JoinResult<T>(std::unexpected(Cancelled{}));
  return std::nullopt;
}

template <class T>
void JoinHandle<T>::abort() const {
  if (!control_) internal::fatal("JoinHandle::abort on a handle without a task");
  // dispatch: from the task's own strand (a parent sharing it) the signal goes
  // out at once, which is what lets with_timeout decide without an extra turn.
  asio::dispatch(control_->executor, [c = control_] { c->signal.emit(asio::cancellation_type::terminal); });
}

template <class T>
bool JoinHandle<T>::is_finished() const {
  return control_ && control_->finished.load(std::memory_order_acquire);
}

template <class T>
void JoinHandle<T>::detach() noexcept {
  control_.reset();
  result_ = OneshotReceiver<JoinResult<T>>();
}

// No result at all only happens if the task's frame was destroyed unrun.
template <class T>
auto JoinHandle<T>::select_arm() {
  auto map = [](std::optional<JoinResult<T>> r) -> JoinResult<T> {
    if (!r) return std::unexpected(Cancelled{});
    return std::move(*r);
  };
  return internal::MappedArm<typename OneshotReceiver<JoinResult<T>>::SelectArm, JoinResult<T>, decltype(map)>(
      result_.select_arm(), map);
}

template <class T>
AbortOnDrop<T>& AbortOnDrop<T>::operator=(AbortOnDrop&& other) noexcept {
  if (this != &other) {
    if (handle_.valid()) handle_.abort();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

template <class T>
AbortOnDrop<T>::~AbortOnDrop() {
  if (handle_.valid()) handle_.abort();
}

}  // namespace runtime
