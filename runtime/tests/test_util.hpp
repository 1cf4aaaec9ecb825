// Small helpers shared by the runtime tests.
#pragma once

#include <atomic>

#include <asio/this_coro.hpp>

#include "runtime/executor.hpp"
#include "runtime/runtime.hpp"

namespace runtime::testing {

// Counts destructions: proves that a task's frame really unwound.
struct Probe {
  explicit Probe(std::atomic<int>* c) : count(c) {}
  Probe(const Probe&) = delete;
  ~Probe() { count->fetch_add(1); }
  std::atomic<int>* count;
};

// The current task's executor (its strand). A sub-task spawned on it from the
// task runs at once up to its first wait, which makes "is parked now" exact.
inline Task<Executor> here() { co_return co_await asio::this_coro::executor; }

}  // namespace runtime::testing
