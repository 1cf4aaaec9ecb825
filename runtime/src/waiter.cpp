// The Waiter: who completes a suspended operation, and how the task resumes.
#include "runtime/internal/waiter.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fatal.hpp"

namespace runtime::internal {

void fatal(std::string_view message) noexcept { base::fatal("quorvel runtime: fatal: " + std::string(message)); }

void task_failed(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    fatal(std::string("an exception escaped a task: ") + e.what());
  } catch (...) {
    fatal("an exception of unknown type escaped a task");
  }
}

std::uint64_t fast_random() noexcept {
  // xorshift64*, seeded per thread through splitmix64 from the clock and the
  // thread's identity so that two threads starting together differ.
  thread_local std::uint64_t state = [] {
    std::uint64_t z = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      (std::hash<std::thread::id>{}(std::this_thread::get_id()) << 1);
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return z ? z : 0x2545F4914F6CDD1Dull;
  }();
  state ^= state >> 12;
  state ^= state << 25;
  state ^= state >> 27;
  return state * 0x2545F4914F6CDD1Dull;
}

bool Waiter::claim(int source) {
  std::lock_guard lock(m_);
  if (state_ != kPending) return false;
  state_ = source;
  return true;
}

void Waiter::wake() {
  std::move_only_function<void(std::error_code)> resume;
  {
    std::lock_guard lock(m_);
    woken_ = true;
    resume = std::move(resume_);
  }
  // Posts the resumption; the task cannot run (and so cannot destroy this
  // Waiter) before that, and this thread touches nothing of the Waiter after.
  if (resume) resume(std::error_code());
}

int Waiter::winner() const {
  std::lock_guard lock(m_);
  return state_;
}

void Waiter::cancel() {
  std::move_only_function<void(std::error_code)> resume;
  {
    std::lock_guard lock(m_);
    if (state_ != kPending) return;  // already won: the task resumes with it
    state_ = kCancelled;
    resume = std::move(resume_);
  }
  if (resume) resume(asio::error::operation_aborted);
}

bool Waiter::attach(std::move_only_function<void(std::error_code)> resume) {
  std::error_code now;
  {
    std::lock_guard lock(m_);
    if (woken_) {
      now = std::error_code();
    } else if (state_ == kCancelled) {
      now = asio::error::operation_aborted;
    } else {
      resume_ = std::move(resume);
      return false;
    }
  }
  resume(now);
  return true;
}

// The initiation of the one asynchronous operation every primitive waits with.
// The cancellation handler goes in before the resumer is published: once it is,
// another thread may resume the task, and the slot must not be touched after.
struct Waiter::SuspendInit {
  Waiter* w;

  template <class Handler>
  void operator()(Handler&& handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([w = w](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) w->cancel();
      });
    }
    auto ex = asio::get_associated_executor(handler);
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    // Always posted, never run inline: wake() runs under a source's lock and
    // cancel() inside the emission of a cancellation signal.
    w->attach([h = std::move(handler), work = std::move(work)](std::error_code ec) mutable {
      asio::post(work, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
    });
  }
};

Task<int> suspend(Waiter& w) {
  co_await asio::async_initiate<const asio::use_awaitable_t<Executor>&, void(std::error_code)>(
      Waiter::SuspendInit{&w}, asio::use_awaitable_t<Executor>());
  co_return w.winner();
}

}  // namespace runtime::internal
