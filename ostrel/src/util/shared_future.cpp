#include "util/shared_future.hpp"

#include <utility>

#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

SharedFuture::State checked(std::uint8_t value) {
  if (value > SharedFuture::kDone) fatal("Invalid enum discriminant");
  return static_cast<SharedFuture::State>(value);
}

}  // namespace

SharedFuture::Turn SharedFuture::begin(runtime::EventListener& listener) {
  for (;;) {
    std::uint8_t seen = kNotStarted;
    if (state_.compare_exchange_strong(seen, kRunning, std::memory_order_seq_cst, std::memory_order_relaxed)) {
      return Turn::kRun;
    }
    if (checked(seen) == kDone) return Turn::kDone;
    // Running. Listen before looking again, so a finish or a reset between the two looks still
    // wakes us; anything but running means: look from the start.
    listener = event_.listen();
    if (checked(state_.load(std::memory_order_seq_cst)) == kRunning) return Turn::kWait;
    listener = runtime::EventListener();
  }
}

void SharedFuture::finish(Status result) {
  if (!result) error_ = std::move(result).error();
  state_.exchange(kDone, std::memory_order_seq_cst);
  event_.notify_all();
}

Status SharedFuture::result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

SharedFuture::State SharedFuture::state() const { return checked(state_.load(std::memory_order_seq_cst)); }

SharedFuture::RunningGuard::~RunningGuard() {
  if (future_ == nullptr) return;
  future_->state_.store(kNotStarted, std::memory_order_seq_cst);
  future_->event_.notify_all();
}

}  // namespace ostrel::client
