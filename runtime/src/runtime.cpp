// The process-wide runtime: worker threads around one io_context, and the
// blocking pool.
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "blocking_pool.hpp"

namespace runtime {
namespace {

thread_local bool t_runtime_thread = false;
std::atomic<bool> g_stopped_for_exit{false};

constexpr std::chrono::seconds kBlockingKeepAlive{10};

// How long exit waits for the handlers and blocking jobs running at that moment. A
// handler is short unless it is stuck, and a stuck one must not keep the process
// alive; past this, exit goes on and the stragglers race it as before.
constexpr std::chrono::seconds kExitGrace{2};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t threads)
      : io(static_cast<int>(threads)),
        keep_running(io.get_executor()),
        pool(kMaxBlockingThreads, std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingKeepAlive)) {}

  // Stops the runtime for the process's exit (the hook in Runtime's constructor).
  void stop(std::chrono::steady_clock::time_point deadline) {
    g_stopped_for_exit.store(true);
    io.stop();
    pool.stop(deadline);
    std::unique_lock lock(m);
    // A worker that is itself exiting the process (a handler called exit()) is
    // still inside a handler and would never be seen to leave run().
    const std::size_t self = t_runtime_thread ? 1 : 0;
    workers_left.wait_until(lock, deadline, [&] { return running <= self; });
  }

  asio::io_context io;
  // The runtime has no end: workers keep running with nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running;
  std::vector<std::thread> workers;
  internal::BlockingPool pool;

  std::mutex m;
  std::condition_variable workers_left;
  std::condition_variable parked;  // never notified
  std::size_t running = 0;         // workers not yet out of io.run(); guarded by m
};

namespace {

// The function-local statics of asio that handlers of every kind reach. They must
// be complete before the hook is registered, so that exit destroys them after it
// has run. (The standard library's own categories are never destroyed.)
void construct_statics_handlers_use() {
  (void)asio::error::get_misc_category();
  (void)asio::error::get_netdb_category();
  (void)asio::error::get_addrinfo_category();
}

}  // namespace

Runtime::Runtime() {
  const std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  construct_statics_handlers_use();
  impl_ = new Impl(n);
  // Exit destroys static objects while the leaked runtime's threads would go on
  // running handlers that use them (asio's error categories above all: a handler
  // that makes or compares an asio error code touches one). This hook runs before
  // any static constructed before its registration is destroyed, and once it
  // returns no handler runs any more: those still queued, and those posted later
  // (by the blocking pool, the HTTP agent, destructors that exit runs), stay
  // queued. Nothing is destroyed; the runtime stays leaked. Only the first runtime
  // of the process is made, so `exiting` is set once.
  static Impl* exiting = nullptr;
  exiting = impl_;
  if (std::atexit([] { exiting->stop(std::chrono::steady_clock::now() + kExitGrace); }) != 0) {
    internal::fatal("could not register the runtime's exit hook");
  }
  impl_->workers.reserve(n);
  impl_->running = n;
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([impl = impl_, io = &impl_->io, i] {
      const std::string name = "quorvel-rt-" + std::to_string(i);
      pthread_setname_np(pthread_self(), name.c_str());
      t_runtime_thread = true;
      // Handlers of this module do not throw (task bodies catch everything); an
      // exception here is some other handler's bug.
      try {
        io->run();
      } catch (...) {
        internal::task_failed(std::current_exception());
      }
      // Only the exit hook stops io. The thread stays, parked: ending it now would
      // run its thread-local destructors while the process exits around them, and
      // leave what only its thread-locals held looking leaked.
      std::unique_lock lock(impl->m);
      --impl->running;
      impl->workers_left.notify_all();
      impl->parked.wait(lock, [] { return false; });
    });
  }
}

// Never runs: instance() leaks the runtime on purpose (see runtime.hpp).
Runtime::~Runtime() { delete impl_; }

Runtime& Runtime::instance() {
  static Runtime* const runtime = new Runtime();
  return *runtime;
}

Executor Runtime::executor() const { return impl_->io.get_executor(); }

std::size_t Runtime::worker_count() const noexcept { return impl_->workers.size(); }

void Runtime::run_blocking(std::move_only_function<void()> job) { impl_->pool.submit(std::move(job)); }

std::size_t Runtime::blocking_thread_count() const { return impl_->pool.thread_count(); }

Executor executor() { return Runtime::instance().executor(); }

bool on_runtime_thread() noexcept { return t_runtime_thread; }

bool internal::stopped_for_exit() noexcept { return g_stopped_for_exit.load(); }

}  // namespace runtime
