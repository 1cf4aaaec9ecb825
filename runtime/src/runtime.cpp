// The process-wide runtime: worker threads around one io_context, and the
// blocking pool.
#include "runtime/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "blocking_pool.hpp"

namespace runtime {
namespace {

thread_local bool t_runtime_thread = false;

constexpr std::chrono::seconds kBlockingKeepAlive{10};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t threads)
      : io(static_cast<int>(threads)),
        keep_running(io.get_executor()),
        pool(kMaxBlockingThreads, std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingKeepAlive)) {}

  asio::io_context io;
  // The runtime has no end: workers keep running with nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running;
  std::vector<std::thread> workers;
  internal::BlockingPool pool;
};

Runtime::Runtime() {
  const std::size_t n = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  impl_ = new Impl(n);
  impl_->workers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    impl_->workers.emplace_back([io = &impl_->io, i] {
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

void Runtime::run_blocking(std::move_only_function<void()> job) {
  impl_->pool.submit(std::move(job));
}

std::size_t Runtime::blocking_thread_count() const { return impl_->pool.thread_count(); }

Executor executor() { return Runtime::instance().executor(); }

bool on_runtime_thread() noexcept { return t_runtime_thread; }

}  // namespace runtime
