// Template definitions for runtime.hpp.
#pragma once

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/internal/waiter.hpp"

namespace runtime {
namespace internal {

template <class T>
struct BlockOnState {
  std::mutex m;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
};

// No one can abort a block_on task, so even operation_aborted escaping it is a
// bug of the task (an I/O object closed under its own wait, say).
template <class T>
Task<void> block_on_body(Task<T> task, std::shared_ptr<BlockOnState<T>> st) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->value.emplace();
    } else {
      st->value.emplace(co_await std::move(task));
    }
  } catch (...) {
    task_failed(std::current_exception());
  }
  std::lock_guard lock(st->m);
  st->done = true;
  st->done_cv.notify_all();
}

}  // namespace internal

template <class T>
T block_on(Task<T> task) {
  if (on_runtime_thread()) internal::fatal("block_on called on a runtime thread");
  // The task would never run: fail loudly rather than hang the exit.
  if (internal::stopped_for_exit()) internal::fatal("block_on called after the runtime stopped for exit");
  auto st = std::make_shared<internal::BlockOnState<T>>();
  asio::co_spawn(asio::make_strand(executor()), internal::block_on_body(std::move(task), st),
                 internal::IgnoreCompletion{});
  std::unique_lock lock(st->m);
  st->done_cv.wait(lock, [&] { return st->done; });
  if constexpr (!std::is_void_v<T>) return std::move(*st->value);
}

namespace internal {

template <class R>
Task<R> blocking_call(std::move_only_function<R()> fn) {
  // The result lives in this frame: the frame stays suspended until the pool
  // thread has stored it and posted the resumption, and no cancellation handler
  // is installed, so nothing can resume it earlier.
  std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
  auto init = [&fn, &result](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    Runtime::instance().run_blocking(
        [fn = std::move(fn), out = &result, h = std::move(handler), work = std::move(work)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              out->emplace();
            } else {
              out->emplace(fn());
            }
          } catch (...) {
            task_failed(std::current_exception());
          }
          asio::post(work, [h = std::move(h)]() mutable { std::move(h)(); });
        });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void()>(std::move(init),
                                                                                asio::use_awaitable_t<Executor>());
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace internal

template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  return internal::blocking_call<R>(std::move_only_function<R()>(std::move(fn)));
}

}  // namespace runtime
