// Template definitions for time.hpp.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "runtime/internal/waiter.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace runtime {
namespace internal {

// now + d, or nullopt when that does not fit in a time point (or the duration
// type itself is too coarse to compare without overflow). Compared in floating
// seconds: converting, say, hours::max() to nanoseconds would overflow.
template <class Rep, class Period>
std::optional<Clock::time_point> deadline_after(std::chrono::duration<Rep, Period> d) {
  const Clock::time_point now = Clock::now();
  if (d <= d.zero()) return now;
  const std::chrono::duration<long double> requested(d);
  const std::chrono::duration<long double> room(Clock::time_point::max() - now);
  if (requested >= room) return std::nullopt;
  return now + std::chrono::ceil<Clock::duration>(d);
}

// The timer of a Deadline arm reports here. The arm clears `waiter` (under `m`)
// before its Waiter goes, so a late expiry finds nobody.
struct DeadlineLink {
  std::mutex m;
  Waiter* waiter = nullptr;
  int index = 0;
};

// Suspends until cancelled: the sleep that never ends.
Task<void> wait_forever();

}  // namespace internal

class Deadline::SelectArm {
 public:
  using Output = TimedOut;

  explicit SelectArm(std::optional<Clock::time_point> at) : at_(at) {}
  SelectArm(SelectArm&& other) noexcept : at_(other.at_) {}
  SelectArm& operator=(SelectArm&&) = delete;
  ~SelectArm();

  bool arm(internal::Waiter& w, int index);
  Output take() { return {}; }

 private:
  std::optional<Clock::time_point> at_;
  std::shared_ptr<internal::DeadlineLink> link_;
  std::unique_ptr<asio::steady_timer> timer_;
};

inline Deadline::SelectArm Deadline::select_arm() const { return SelectArm(at_); }

template <class Rep, class Period>
Deadline Deadline::after(std::chrono::duration<Rep, Period> d) {
  std::optional<Clock::time_point> at = internal::deadline_after(d);
  return at ? Deadline(*at) : Deadline::never();
}

template <class Rep, class Period>
Task<void> sleep(std::chrono::duration<Rep, Period> d) {
  std::optional<Clock::time_point> at = internal::deadline_after(d);
  if (!at) return internal::wait_forever();
  return sleep_until(*at);
}

template <class T, class Stop>
Task<TimeoutResult<T>> with_stop(Task<T> task, Stop& stop) {
  // On the caller's strand the sub-task runs at once up to its first wait, so
  // whatever it can get without waiting it has got before the stop is looked
  // at. The JoinHandle comes first in the select for the same reason.
  Executor ex = co_await asio::this_coro::executor;
  AbortOnDrop<T> inner(spawn_on(ex, std::move(task)));
  std::optional<std::variant<JoinResult<T>, SelectOutput<Stop>>> first;
  std::exception_ptr cancelled;
  try {
    first.emplace(co_await select(SelectOrder::kPriority, inner.handle(), stop));
  } catch (...) {
    cancelled = std::current_exception();
  }
  std::optional<JoinResult<T>> result;
  if (!cancelled && first->index() == 0) {
    result.emplace(std::move(std::get<0>(*first)));
    if (!*result) {
      // Nobody aborted it: a wait inside was cancelled on its own, which is what
      // awaiting the task directly would have let through.
      throw asio::system_error(asio::error::operation_aborted, "with_timeout");
    }
  } else {
    // Stopped, or cancelled ourselves. Either way the sub-task is taken down and
    // waited for, so that it has let go of whatever it waited in before we return
    // or our caller unwinds further, as if its work had been done in this frame.
    // Our own cancellation is delivered already (or will be, by rethrowing), so
    // the join must not throw for it; a cancellation arriving during the join
    // only ends that one wait, and we wait again.
    inner->abort();
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    while (!result) {
      try {
        result.emplace(co_await inner->join());
      } catch (...) {
        if (!cancelled) cancelled = std::current_exception();
      }
    }
    co_await asio::this_coro::throw_if_cancelled(throws);
    if (cancelled) std::rethrow_exception(cancelled);
    // A value handed to the sub-task at the last moment is returned, not lost.
  }
  inner.release();
  if (!*result) co_return std::nullopt;
  if constexpr (std::is_void_v<T>) {
    co_return std::monostate{};
  } else {
    co_return std::move(**result);
  }
}

template <class T>
Task<TimeoutResult<T>> with_deadline(Task<T> task, Deadline deadline) {
  if (deadline.is_never()) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      co_return std::monostate{};
    } else {
      co_return co_await std::move(task);
    }
  }
  Task<TimeoutResult<T>> limited = with_stop(std::move(task), deadline);
  co_return co_await std::move(limited);
}

template <class T, class Rep, class Period>
Task<TimeoutResult<T>> with_timeout(Task<T> task, std::chrono::duration<Rep, Period> d) {
  return with_deadline(std::move(task), Deadline::after(d));
}

}  // namespace runtime
