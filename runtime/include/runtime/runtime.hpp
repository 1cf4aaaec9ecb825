// The process-wide async runtime: one `asio::io_context` run by one worker thread
// per logical processor (at least two), plus a pool for blocking work.
//
// The runtime starts on first use and lives until the process ends; it is never
// torn down, because detached tasks may still hold resources whose owners are
// static, and an orderly stop would have nothing useful to wait for at exit.
//
// It is stopped, though: exit destroys static objects that handlers use (asio's
// error categories, which any handler making or comparing an asio error code
// reaches), so a hook that the runtime registers when it starts, after those
// statics exist, runs before they go. From then on no handler runs and no
// blocking job starts; queued ones stay queued, the threads stay (parked), and
// nothing is destroyed. The hook waits a couple of seconds at most for the
// handlers and blocking jobs running at that moment: one that is stuck does not
// hold up the exit. A static object that handlers use and that is made after the
// runtime started is destroyed before the hook runs; make it before the runtime,
// or do not let it be destroyed.
//
//   // From the GTK main thread or a test:
//   int n = runtime::block_on(count_rows(db));
//
//   // Inside a task, for a call that blocks (SQLite, file I/O):
//   auto rows = co_await runtime::spawn_blocking([db] { return db->read_all(); });
#pragma once

#include <cstddef>
#include <functional>
#include <type_traits>

#include "runtime/executor.hpp"

namespace runtime {

class Runtime {
 public:
  // The one runtime of the process, created (thread-safely) on first call.
  static Runtime& instance();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  std::size_t worker_count() const noexcept;

  // Upper bound of the blocking pool; threads are created on demand and idle ones
  // are reused (and retire after a while without work).
  static constexpr std::size_t kMaxBlockingThreads = 512;

  // Runs `job` on the blocking pool. Jobs must not throw.
  void run_blocking(std::move_only_function<void()> job);

  // Threads of the blocking pool that exist right now (for tests and diagnostics).
  std::size_t blocking_thread_count() const;

 private:
  struct Impl;
  Runtime();
  ~Runtime();
  Impl* impl_;
};

// Runs `task` on the runtime and blocks the calling thread until it finishes,
// returning its result. For tests and the GTK main thread.
// REQUIRES: not called on a runtime thread (that would deadlock; it is fatal), nor
// once exit has stopped the runtime, from a static object's destructor, say (the
// task would never run; that is fatal too).
template <class T>
T block_on(Task<T> task);

// Runs `fn()` on the blocking pool and resumes the caller on the runtime with its
// result. `fn` is moved to the pool thread and must not throw. A running `fn`
// cannot be interrupted: a cancellation that arrives meanwhile takes effect at the
// caller's next wait, after `fn` has returned (so nothing `fn` uses is released
// under its feet).
//
// With g++ 12, name a callable that captures anything with a destructor before
// the co_await: a capturing closure that is a temporary inside a co_await
// expression is destroyed twice by that compiler.
//
//   auto read = [rows = std::move(rows)]() mutable { return store(std::move(rows)); };
//   auto n = co_await runtime::spawn_blocking(std::move(read));
template <class F>
Task<std::invoke_result_t<F&>> spawn_blocking(F fn);

}  // namespace runtime

#include "runtime/internal/runtime_impl.hpp"
