// Timers on the steady clock: sleeping, deadlines for select(), and timeouts.
//
//   co_await runtime::sleep(std::chrono::milliseconds(200));
//
//   std::optional<Guard> g = co_await runtime::with_timeout(m.lock(), 1s);
//   if (!g) { /* timed out; the abandoned lock() took nothing */ }
//
// Durations of any std::chrono type are accepted; one too large to be added to
// the current time means "no limit" (a sleep that never ends unless cancelled, a
// timeout that never fires). Negative durations count as zero.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <variant>

#include "runtime/executor.hpp"
#include "runtime/internal/waiter.hpp"

namespace runtime {

using Clock = std::chrono::steady_clock;

// Suspends the task until the time has passed. Cancellable.
template <class Rep, class Period>
Task<void> sleep(std::chrono::duration<Rep, Period> d);
Task<void> sleep_until(Clock::time_point t);

// What a Deadline gives select() when it is reached.
struct TimedOut {
  friend bool operator==(TimedOut, TimedOut) = default;
};

// A point in time as a select() source; a default-constructed or `never()`
// deadline is never reached.
//
//   auto r = co_await runtime::select(SelectOrder::kPriority, commands,
//                                     runtime::Deadline::after(30s));
//   if (r.index() == 1) { /* tick */ }
class Deadline {
 public:
  Deadline() = default;
  explicit Deadline(Clock::time_point at) : at_(at) {}
  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> d);
  static Deadline never() { return Deadline(); }

  bool is_never() const noexcept { return !at_.has_value(); }
  // REQUIRES: !is_never().
  Clock::time_point at() const { return *at_; }
  bool reached() const { return at_ && Clock::now() >= *at_; }

  class SelectArm;
  SelectArm select_arm() const;

 private:
  std::optional<Clock::time_point> at_;
};

// `std::optional<T>` for a value task, `std::optional<std::monostate>` for a void
// one: engaged when the task finished in time.
template <class T>
using TimeoutResult = std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>>;

// Runs `task` (as a sub-task on the caller's strand) with a time limit. Returns
// its result, or nullopt once the limit passed: the sub-task is then cancelled and
// waited for, so a lock or receive it was waiting in takes nothing. With a zero
// duration a task that finishes without suspending (a free mutex, a non-empty
// queue) succeeds and one that would wait times out. Cancelling the caller
// cancels the sub-task too, and waits for it to unwind before passing the
// cancellation on.
template <class T, class Rep, class Period>
Task<TimeoutResult<T>> with_timeout(Task<T> task, std::chrono::duration<Rep, Period> d);

template <class T>
Task<TimeoutResult<T>> with_deadline(Task<T> task, Deadline deadline);

// As with_deadline, for a limit that is no fixed point in time: `stop` is any
// select() source (an EventListener, a OneshotReceiver), used in place, and the
// sub-task is cancelled once it gives something first. What it gives is taken and
// dropped. REQUIRES: `stop` outlives the call.
//
//   runtime::EventListener l = gave_up.listen();
//   std::optional<Reply> r = co_await runtime::with_stop(ask(), l);
template <class T, class Stop>
Task<TimeoutResult<T>> with_stop(Task<T> task, Stop& stop);

}  // namespace runtime

#include "runtime/internal/time_impl.hpp"
