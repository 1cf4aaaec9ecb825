// Template definitions for queue.hpp.
//
// While receivers wait the buffer is empty (a push goes straight to the
// longest-waiting receiver), so FIFO order holds across buffered and handed-over
// values alike.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "runtime/internal/waiter.hpp"

namespace runtime {

// Passes values from push() to receivers in order, through a state guarded by one mutex. A push
// serves the first waiting receiver it can win and buffers the value otherwise; a receiver takes
// from the buffer or, finding it empty, registers under the same lock, so no push can slip in
// between the check and the registration.
template <class T>
struct UnboundedQueue<T>::State {
  std::mutex m;
  std::deque<T> buffer;
  internal::WaitList<internal::WaitNode<T>> receivers;
};

template <class T>
class UnboundedQueue<T>::SelectArm {
 public:
  using Output = T;

  explicit SelectArm(std::shared_ptr<State> st) : st_(std::move(st)) {}
  SelectArm(SelectArm&& other) noexcept : st_(std::move(other.st_)) {}
  SelectArm& operator=(SelectArm&&) = delete;
  ~SelectArm() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->receivers.erase(&node_);
  }

  bool arm(internal::Waiter& w, int index) {
    std::lock_guard lock(st_->m);
    if (!st_->buffer.empty()) {
      // On a lost claim the front value stays in place for the next receiver, so the claim has to
      // come before the move and the pop.
      if (!w.claim(index)) return false;
      node_.value.emplace(std::move(st_->buffer.front()));
      st_->buffer.pop_front();
      return true;
    }
    node_.waiter = &w;
    node_.index = index;
    st_->receivers.push_back(&node_);
    return false;
  }

  Output take() { return std::move(*node_.value); }

 private:
  std::shared_ptr<State> st_;
  internal::WaitNode<T> node_;
};

template <class T>
UnboundedQueue<T>::UnboundedQueue() : state_(std::make_shared<State>()) {}

template <class T>
void UnboundedQueue<T>::push(T value) const {
  std::lock_guard lock(state_->m);
  // Receivers already won elsewhere or cancelled are popped and skipped, and value is moved from
  // only for the one that is won.
  if (!internal::serve_first(state_->receivers, [&](auto& n) { n.value.emplace(std::move(value)); })) {
    state_->buffer.push_back(std::move(value));
  }
}

template <class T>
Task<T> UnboundedQueue<T>::receive() const {
  return internal::wait_one(select_arm());
}

template <class T>
std::optional<T> UnboundedQueue<T>::try_receive() const {
  std::lock_guard lock(state_->m);
  if (state_->buffer.empty()) return std::nullopt;
  std::optional<T> v(std::move(state_->buffer.front()));
  state_->buffer.pop_front();
  return v;
}

// Counts buffered values only, not those handed to a receiver: with one receiver waiting, three
// pushes leave a size of 2.
template <class T>
std::size_t UnboundedQueue<T>::size() const {
  std::lock_guard lock(state_->m);
  return state_->buffer.size();
}

template <class T>
typename UnboundedQueue<T>::SelectArm UnboundedQueue<T>::select_arm() const {
  return SelectArm(state_);
}

}  // namespace runtime
