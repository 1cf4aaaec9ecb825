// What task.hpp declares that is not a template.
#include "runtime/task.hpp"

#include <asio/cancellation_state.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace runtime {

// A post cannot be cancelled, so the check comes after it: a task that only
// yields in a loop can still be aborted at each turn.
Task<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable_t<Executor>());
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    throw asio::system_error(asio::error::operation_aborted, "yield_once");
  }
}

}  // namespace runtime
