// Template definitions for oneshot.hpp.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/internal/waiter.hpp"

namespace runtime {
namespace internal {

// Carries at most one value between two ends that share this state by pointer and touch its fields
// only under its mutex. send() gives the value to a receive in progress if one can be won, and
// otherwise buffers it for a later arm() or try_receive(). Sending uses up the sender's pointer,
// so a sender released while it still holds one has sent nothing, and the receives in progress end
// with nullopt.
template <class T>
struct OneshotState {
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  bool taken = false;
  // Receives in progress (one receiver, but it may sit in a select and a plain
  // receive of another task at once). Each is handed value-or-nullopt.
  WaitList<WaitNode<std::optional<T>>> waiters;

  // REQUIRES: m held, no value buffered. Nothing will come: every waiter gets
  // nullopt.
  void close_locked() {
    while (serve_first(waiters, [](auto& n) { n.value.emplace(std::nullopt); })) {
    }
  }
};

}  // namespace internal

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<internal::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
OneshotSender<T>::~OneshotSender() {
  release();
}

template <class T>
void OneshotSender<T>::release() noexcept {
  auto st = std::move(state_);
  if (!st) return;
  std::lock_guard lock(st->m);
  st->sender_alive = false;
  st->close_locked();
}

template <class T>
std::expected<void, T> OneshotSender<T>::send(T value) {
  if (!state_) internal::fatal("OneshotSender::send on a spent sender");
  // Declared before the lock guard, so destroyed after it: if this is the last reference, the
  // mutex is unlocked before the state is freed.
  auto st = std::move(state_);
  std::lock_guard lock(st->m);
  st->sender_alive = false;
  if (!st->receiver_alive) return std::unexpected(std::move(value));
  // The lambda moves from value only once a waiter is won; if none is, value is still intact for
  // the buffer.
  if (!internal::serve_first(st->waiters, [&](auto& n) { n.value.emplace(std::move(value)); })) {
    st->value.emplace(std::move(value));
  } else {
    st->taken = true;
  }
  return {};
}

template <class T>
bool OneshotSender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->m);
  return !state_->receiver_alive;
}

template <class T>
class OneshotReceiver<T>::SelectArm {
 public:
  using Output = std::optional<T>;

  explicit SelectArm(std::shared_ptr<internal::OneshotState<T>> st) : st_(std::move(st)) {}
  // Only the state moves and node_ starts fresh, since the wait list links a node by its address.
  // An arm may therefore be moved only before arm() is called.
  SelectArm(SelectArm&& other) noexcept : st_(std::move(other.st_)) {}
  SelectArm& operator=(SelectArm&&) = delete;
  ~SelectArm() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->waiters.erase(&node_);
  }

  bool arm(internal::Waiter& w, int index) {
    if (!st_) return false;  // an unconnected receiver never gives anything
    std::lock_guard lock(st_->m);
    if (st_->value) {
      // Claimed before the value is touched: if another source of a select has won, the value has
      // to stay buffered for a later receive.
      if (!w.claim(index)) return false;
      node_.value.emplace(std::move(st_->value));
      // A moved-from optional stays engaged, so without the reset the spent value would be
      // received again.
      st_->value.reset();
      st_->taken = true;
      return true;
    }
    if (!st_->sender_alive || st_->taken) {
      if (!w.claim(index)) return false;
      node_.value.emplace(std::nullopt);
      return true;
    }
    node_.waiter = &w;
    node_.index = index;
    st_->waiters.push_back(&node_);
    return false;
  }

  // REQUIRES: arm() returned true or this source won the wait, as only then is the outer optional
  // filled. The inner one is nullopt if no value came.
  Output take() { return std::move(*node_.value); }

 private:
  std::shared_ptr<internal::OneshotState<T>> st_;
  internal::WaitNode<std::optional<T>> node_;
};

template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
  release();
}

template <class T>
void OneshotReceiver<T>::release() noexcept {
  auto st = std::move(state_);
  if (!st) return;
  std::optional<T> dropped;  // destroyed after the lock is released
  std::lock_guard lock(st->m);
  st->receiver_alive = false;
  dropped = std::move(st->value);
  st->value.reset();
}

// Not a coroutine: the arm takes its own reference to the state when receive() is called, not when
// the task first runs.
template <class T>
Task<std::optional<T>> OneshotReceiver<T>::receive() {
  return internal::wait_one(select_arm());
}

template <class T>
std::expected<T, TryReceiveError> OneshotReceiver<T>::try_receive() {
  if (!state_) return std::unexpected(TryReceiveError::kClosed);
  std::lock_guard lock(state_->m);
  if (state_->value) {
    T v = std::move(*state_->value);
    state_->value.reset();
    state_->taken = true;
    return v;
  }
  if (!state_->sender_alive || state_->taken) return std::unexpected(TryReceiveError::kClosed);
  return std::unexpected(TryReceiveError::kEmpty);
}

// True when a receive would complete without suspending, be it with a value or nullopt. A receiver
// without a state gives false, in line with arm(), which never completes for it.
template <class T>
bool OneshotReceiver<T>::is_ready() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->value || !state_->sender_alive || state_->taken;
}

template <class T>
typename OneshotReceiver<T>::SelectArm OneshotReceiver<T>::select_arm() {
  return SelectArm(state_);
}

}  // namespace runtime
