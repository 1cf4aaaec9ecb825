#include "lease.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "runtime/select.hpp"
#include "runtime/task.hpp"

namespace bridge::internal {

namespace client = ostrel::client;

BridgeResult<std::chrono::nanoseconds> page_duration(double seconds, std::string_view what) {
  // 2^64 is exact in a double; the largest double below it is the last value accepted. NaN fails
  // both comparisons and so lands here too.
  if (!(seconds >= 0.0 && seconds < 18446744073709551616.0)) {
    std::string text(what);
    text += " must be a number of seconds from 0 to below 2^64";
    return std::unexpected(BridgeError{ClientError{client::OstrelError(client::ArgumentError{std::move(text)})}});
  }
  // A long double holds every nanosecond count below 2^63 exactly, so the product rounds once.
  const long double nanos = static_cast<long double>(seconds) * 1e9L;
  constexpr auto kMost = std::chrono::nanoseconds::max();
  if (nanos >= static_cast<long double>(kMost.count())) return kMost;
  return std::chrono::nanoseconds(std::llroundl(nanos));
}

runtime::Task<std::optional<client::Result<client::ConnectionLease>>> lease_within(client::SyncDatabase database,
                                                                                   bool write,
                                                                                   runtime::Deadline deadline) {
  using Leased = client::Result<client::ConnectionLease>;
  if (deadline.is_never()) co_return co_await client::acquire_connection(std::move(database), write);

  // The wait runs as a sub-task on this strand: it starts at once and takes whatever it can without
  // waiting before the deadline is looked at, so a time-out of 0 still gets a free connection.
  runtime::Executor strand = co_await asio::this_coro::executor;
  runtime::Task<Leased> wait = client::acquire_connection(std::move(database), write);
  runtime::AbortOnDrop<Leased> inner(runtime::spawn_on(strand, std::move(wait)));
  std::optional<std::variant<runtime::JoinResult<Leased>, runtime::TimedOut>> first;
  std::exception_ptr cancelled;
  try {
    first.emplace(co_await runtime::select(runtime::SelectOrder::kPriority, inner.handle(), std::move(deadline)));
  } catch (...) {
    cancelled = std::current_exception();
  }
  if (!cancelled && first->index() == 0) {
    runtime::JoinResult<Leased>& done = std::get<0>(*first);
    inner.release();
    // Only our own abort cancels the sub-task, and that has not happened: a cancelled wait inside
    // it is this task's cancellation.
    if (!done) throw asio::system_error(asio::error::operation_aborted, "lease_within");
    co_return std::move(*done);
  }
  // The deadline passed (or this task is being cancelled): take the wait down and wait until it has
  // let go of the pool's queue, so that the next lease finds the pool as if this one never asked.
  // A lease handed over in that last moment goes back with `late`.
  inner->abort();
  const bool throws = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  std::optional<runtime::JoinResult<Leased>> late;
  while (!late) {
    try {
      late.emplace(co_await inner->join());
    } catch (...) {
      if (!cancelled) cancelled = std::current_exception();
    }
  }
  inner.release();
  late.reset();
  co_await asio::this_coro::throw_if_cancelled(throws);
  if (cancelled) std::rethrow_exception(cancelled);
  co_return std::nullopt;
}

}  // namespace bridge::internal
