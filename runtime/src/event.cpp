// Event and its listeners. See event.hpp for the register-then-recheck contract.
#include "runtime/event.hpp"

#include <mutex>

namespace runtime {

// Gives each registered listener one lasting notification. listen() queues a node in the
// mutex-guarded state that the event shares with its listeners; notify_all() unlinks the queued
// nodes, marks them notified and wakes a wait armed on them. The mark stays, so a wait begun later
// finishes at once.
Event::Event() : state_(std::make_shared<internal::EventState>()) {}

EventListener Event::listen() const {
  auto node = std::make_shared<internal::ListenerNode>();
  {
    std::lock_guard lock(state_->m);
    state_->listeners.push_back(node.get());
  }
  return EventListener(state_, std::move(node));
}

void Event::notify_all() const {
  std::lock_guard lock(state_->m);
  while (internal::ListenerNode* n = state_->listeners.pop_front()) {
    n->notified = true;
    // A select's waiter may already have been claimed by another source; then it is not woken from
    // here.
    if (n->waiter && n->waiter->claim(n->index)) n->waiter->wake();
    n->waiter = nullptr;
  }
}

std::size_t Event::listener_count() const {
  std::lock_guard lock(state_->m);
  return state_->listeners.size();
}

EventListener::EventListener(std::shared_ptr<internal::EventState> state, std::shared_ptr<internal::ListenerNode> node)
    : state_(std::move(state)), node_(std::move(node)) {}

EventListener::EventListener(EventListener&& other) noexcept
    : state_(std::move(other.state_)), node_(std::move(other.node_)) {}

EventListener& EventListener::operator=(EventListener&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

EventListener::~EventListener() { release(); }

void EventListener::release() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->m);
    // The list holds a raw pointer, so the node must be unlinked before node_ lets go of it.
    state_->listeners.erase(node_.get());
  }
  state_.reset();
  node_.reset();
}

Task<void> EventListener::wait() { return internal::wait_one_void(select_arm()); }

bool EventListener::is_notified() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return node_->notified;
}

EventListener::SelectArm EventListener::select_arm() { return SelectArm(state_, node_); }

bool EventListener::SelectArm::arm(internal::Waiter& w, int index) {
  if (!st_) return false;  // an empty listener is never notified
  std::lock_guard lock(st_->m);
  // Checking and registering under one lock leaves no gap in which notify_all() could be missed.
  if (node_->notified) return w.claim(index);
  if (node_->waiter) internal::fatal("EventListener: two waits on one listener at once");
  node_->waiter = &w;
  node_->index = index;
  waiter_ = &w;
  return false;
}

EventListener::SelectArm::~SelectArm() {
  if (!st_ || !waiter_) return;
  std::lock_guard lock(st_->m);
  // Taking the lock also keeps the Waiter alive until a notify_all() that is using it has
  // finished.
  if (node_->waiter == waiter_) node_->waiter = nullptr;
}

}  // namespace runtime
