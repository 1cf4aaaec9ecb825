// The executor and task types all of the till's asynchronous code is written in.
//
// A `Task<T>` is a C++20 coroutine on the process-wide runtime. Nothing runs until
// it is awaited or handed to `runtime::spawn`; dropping an unstarted task runs
// nothing.
//
//   runtime::Task<int> answer() { co_return 42; }
//   runtime::Task<void> caller() { int v = co_await answer(); ... }
//
// Cancellation: every wait offered by this module honours asio's per-operation
// cancellation slot. A cancelled wait throws `asio::system_error` with
// `asio::error::operation_aborted` inside the task, which unwinds it (RAII runs);
// the spawn boundary turns that into a `Cancelled` outcome. Code in a task must let
// that exception pass; no other exception may leave a task.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace runtime {

using Executor = asio::any_io_executor;

template <class T = void>
using Task = asio::awaitable<T, Executor>;

// The executor of the process-wide runtime's `io_context` (not a strand). Starts
// the runtime on first use. Prefer `runtime::spawn` over `asio::co_spawn` on it:
// spawn gives each task its own strand, which is what makes `abort()` safe from
// any thread.
Executor executor();

// True on one of the runtime's worker threads (not the blocking pool).
bool on_runtime_thread() noexcept;

}  // namespace runtime
