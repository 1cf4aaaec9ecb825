// An asynchronous mutex that owns the value it guards, with FIFO hand-off.
//
// `AsyncMutex<T>` is a handle: copies refer to the same mutex and value (the state
// is reference-counted, and every Guard holds a reference, so a guard keeps the
// mutex alive). Waiters are served strictly in arrival order; a waiter that is
// cancelled while queued takes nothing and leaves no trace. The guard may be
// released on any thread, including one outside the runtime.
//
//   runtime::AsyncMutex<Connection> writer(std::move(conn));
//   auto guard = co_await writer.lock();
//   guard->execute("...");
//   // released when `guard` goes
//
// `AsyncMutex<>` (T = std::monostate) is a plain lock.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "runtime/executor.hpp"
#include "runtime/internal/waiter.hpp"

namespace runtime {

template <class T = std::monostate>
class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;  // owns nothing
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }

    bool owns_lock() const noexcept { return state_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }

    // REQUIRES: owns_lock().
    T& operator*() const noexcept;
    T* operator->() const noexcept;

    // Hands the lock to the next waiter (or frees it). Any thread. Idempotent.
    void unlock() noexcept;

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();  // a value-initialised T
  explicit AsyncMutex(T value);
  template <class... Args>
  explicit AsyncMutex(std::in_place_t, Args&&... args);

  // Waits for the lock (behind every earlier waiter). Cancellable.
  Task<Guard> lock() const;

  // The lock if it is free and nobody waits for it.
  std::optional<Guard> try_lock() const;

  // For tests and diagnostics: the waiters queued right now.
  std::size_t waiter_count() const;

  // For select(): a lock() that competes with other sources.
  class SelectArm;
  SelectArm select_arm() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace runtime

#include "runtime/internal/mutex_impl.hpp"
