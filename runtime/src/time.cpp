// Sleeping and the Deadline source of select().
#include "runtime/time.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace runtime {
namespace internal {

Task<void> wait_forever() {
  Waiter w;  // nothing ever claims it; only cancellation ends the wait
  co_await suspend(w);
}

}  // namespace internal

Task<void> sleep_until(Clock::time_point t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable_t<Executor>());
}

bool Deadline::SelectArm::arm(internal::Waiter& w, int index) {
  if (!at_) return false;
  if (Clock::now() >= *at_) return w.claim(index);
  link_ = std::make_shared<internal::DeadlineLink>();
  link_->waiter = &w;
  link_->index = index;
  // On the io_context itself, not the task's strand: the expiry only claims and
  // wakes under the link's lock, which is all the synchronisation it needs.
  timer_ = std::make_unique<asio::steady_timer>(runtime::executor(), *at_);
  timer_->async_wait([link = link_](const std::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(link->m);
    if (link->waiter && link->waiter->claim(link->index)) link->waiter->wake();
  });
  return false;
}

Deadline::SelectArm::~SelectArm() {
  if (link_) {
    std::lock_guard lock(link_->m);
    link_->waiter = nullptr;
  }
  if (timer_) timer_->cancel();
}

}  // namespace runtime
