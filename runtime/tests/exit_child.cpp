// A process that returns from main while the runtime is busy, for exit_test.cpp.
//
// Usage: runtime_exit_child <mode>
//   errors   every worker keeps running handlers that make, compare and print asio
//            error codes of each of asio's own categories, and blocking jobs do the
//            same, while main returns
//   stuck    as `errors`, and besides one handler and one blocking job never return
//   late-block-on
//            as `errors`, and a static object's destructor calls block_on after the
//            runtime has stopped: that must be fatal, not a hang
//
// The categories are function-local statics that exit destroys; a handler that
// reached one after that would call through a dead object (a pure virtual call, or
// an invalid vptr under the sanitizer), so the process would not exit cleanly.
// Whether that shows depends on the build (the sanitizer sees it at once; a plain
// build may find the dead category's vtable still in place), so the child also checks
// the cause directly: a static built before the runtime is destroyed after all the
// runtime's statics, and no handler or blocking job may run while it is, or while
// anything after it goes. Exit has such work to do in a real program too (other
// statics, the standard streams).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unistd.h>

#include <asio/error.hpp>
#include <asio/post.hpp>

#include "runtime/runtime.hpp"

namespace {

std::atomic<long> g_rounds{0};
bool g_block_on_late = false;

runtime::Task<int> one() { co_return 1; }

// Destroyed after everything the runtime made, since it was made before.
struct LateExitWork {
  LateExitWork() = default;
  LateExitWork(const LateExitWork&) = delete;
  ~LateExitWork() {
    const long seen = g_rounds.load();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (g_rounds.load() == seen && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (g_rounds.load() != seen) {
      std::fprintf(stderr, "runtime_exit_child: handlers still ran while exit destroyed statics\n");
      std::_Exit(3);
    }
    if (g_block_on_late) (void)runtime::block_on(one());
  }
};
LateExitWork g_late_exit_work;

// Aborts rather than returns on a wrong answer: the parent sees a signal either way.
void check_categories() {
  const asio::error_code made[] = {
      asio::error::eof,               // misc
      asio::error::host_not_found,    // netdb
      asio::error::service_not_found  // addrinfo
  };
  const char* const names[] = {"asio.misc", "asio.netdb", "asio.addrinfo"};
  for (int i = 0; i < 3; ++i) {
    const asio::error_code again = made[i];
    if (again != made[i] || std::strcmp(again.category().name(), names[i]) != 0 || again.message().empty() ||
        again == asio::error::operation_aborted) {
      std::fprintf(stderr, "runtime_exit_child: category %s answered wrongly\n", names[i]);
      std::abort();
    }
  }
}

// Per-thread state that only the thread's own thread-locals refer to, as libraries
// keep (a crypto library's per-thread generator, say) and free, if ever, in their
// own thread-stop code. While the thread lives it is reachable; a thread that ended
// during exit would leave it looking leaked to the leak checker.
void touch_thread_state() {
  thread_local char* state = nullptr;
  if (state == nullptr) state = new char[256]();
  ++state[0];
}

// Each chain re-posts itself, so some handler is always queued or running on every
// worker until the runtime stops running them.
void chain() {
  check_categories();
  touch_thread_state();
  g_rounds.fetch_add(1, std::memory_order_relaxed);
  asio::post(runtime::executor(), chain);
}

void blocking_loop(std::chrono::steady_clock::time_point until) {
  while (std::chrono::steady_clock::now() < until) {
    check_categories();
    touch_thread_state();
    g_rounds.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "errors" && mode != "stuck" && mode != "late-block-on") {
    std::fprintf(stderr, "usage: runtime_exit_child errors|stuck|late-block-on\n");
    return 2;
  }
  // A hung exit ends in SIGALRM rather than holding up the test.
  alarm(30);
  g_block_on_late = mode == "late-block-on";
  runtime::Runtime& rt = runtime::Runtime::instance();
  const std::size_t chains = 2 * rt.worker_count();
  for (std::size_t i = 0; i < chains; ++i) asio::post(rt.executor(), chain);
  // Blocking jobs that are still at it while main returns and end on their own soon
  // after: exit should wait for them rather than destroy what they use.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  for (int i = 0; i < 4; ++i) rt.run_blocking([until] { blocking_loop(until); });
  if (mode == "stuck") {
    // Neither returns before the process is gone: exit must not wait for them forever.
    asio::post(rt.executor(), [] { std::this_thread::sleep_for(std::chrono::hours(1)); });
    rt.run_blocking([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
  }
  while (g_rounds.load(std::memory_order_relaxed) < static_cast<long>(4 * chains)) {
    std::this_thread::yield();
  }
  return 0;
}
