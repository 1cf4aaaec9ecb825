// Template definitions for mutex.hpp.
//
// Unlocking hands the lock straight to the first waiter that can still be won
// (the mutex stays locked across the hand-off), so nobody can barge in between
// and waiters are served in arrival order. The guard that a waiter is handed sits
// in its wait node until the task resumes; if the task is torn down before it
// takes it, the guard's destruction passes the lock on.
#pragma once

#include <mutex>
#include <utility>

#include "runtime/internal/waiter.hpp"

namespace runtime {

template <class T>
struct AsyncMutex<T>::State {
  template <class... Args>
  explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}

  std::mutex m;
  bool locked = false;
  internal::WaitList<internal::WaitNode<Guard>> waiters;
  T value;
};

template <class T>
typename AsyncMutex<T>::Guard& AsyncMutex<T>::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
T& AsyncMutex<T>::Guard::operator*() const noexcept {
  return state_->value;
}

template <class T>
T* AsyncMutex<T>::Guard::operator->() const noexcept {
  return &state_->value;
}

template <class T>
void AsyncMutex<T>::Guard::unlock() noexcept {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  std::lock_guard lock(s->m);
  if (!s->locked) internal::fatal("AsyncMutex: unlock of a mutex that is not locked");
  if (!internal::serve_first(s->waiters, [&](auto& n) { n.value.emplace(Guard(s)); })) {
    s->locked = false;
  }
}

template <class T>
class AsyncMutex<T>::SelectArm {
 public:
  using Output = Guard;

  explicit SelectArm(std::shared_ptr<State> st) : st_(std::move(st)) {}
  SelectArm(SelectArm&& other) noexcept : st_(std::move(other.st_)) {}
  SelectArm& operator=(SelectArm&&) = delete;
  ~SelectArm() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->waiters.erase(&node_);
  }

  bool arm(internal::Waiter& w, int index) {
    std::lock_guard lock(st_->m);
    if (!st_->locked) {
      // Unlocked implies nobody waits: unlock hands over to any waiter it can win.
      if (!w.claim(index)) return false;
      st_->locked = true;
      node_.value.emplace(Guard(st_));
      return true;
    }
    node_.waiter = &w;
    node_.index = index;
    st_->waiters.push_back(&node_);
    return false;
  }

  Output take() { return std::move(*node_.value); }

 private:
  std::shared_ptr<State> st_;
  internal::WaitNode<Guard> node_;
};

template <class T>
AsyncMutex<T>::AsyncMutex() : state_(std::make_shared<State>()) {}

template <class T>
AsyncMutex<T>::AsyncMutex(T value) : state_(std::make_shared<State>(std::move(value))) {}

template <class T>
template <class... Args>
AsyncMutex<T>::AsyncMutex(std::in_place_t, Args&&... args)
    : state_(std::make_shared<State>(std::forward<Args>(args)...)) {}

template <class T>
Task<typename AsyncMutex<T>::Guard> AsyncMutex<T>::lock() const {
  return internal::wait_one(select_arm());
}

template <class T>
std::optional<typename AsyncMutex<T>::Guard> AsyncMutex<T>::try_lock() const {
  std::lock_guard lock(state_->m);
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

template <class T>
std::size_t AsyncMutex<T>::waiter_count() const {
  std::lock_guard lock(state_->m);
  return state_->waiters.size();
}

template <class T>
typename AsyncMutex<T>::SelectArm AsyncMutex<T>::select_arm() const {
  return SelectArm(state_);
}

}  // namespace runtime
