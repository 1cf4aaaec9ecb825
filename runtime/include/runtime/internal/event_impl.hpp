// The listener's select arm, inline so that select() can hold it by value.
//
// A listener's node stays in the event's list from listen() until it is
// notified or destroyed; a wait only parks its Waiter in the node. So the
// registration is older than any re-check the caller makes, and a notification
// that comes before the wait is kept in the node.
#pragma once

#include <memory>
#include <mutex>
#include <variant>

#include "runtime/internal/waiter.hpp"

namespace runtime {
namespace internal {

struct ListenerNode : ListHook {
  bool notified = false;
  Waiter* waiter = nullptr;  // the wait in progress, if any
  int index = 0;
};

struct EventState {
  std::mutex m;
  WaitList<ListenerNode> listeners;
};

}  // namespace internal

class EventListener::SelectArm {
 public:
  using Output = std::monostate;

  SelectArm(std::shared_ptr<internal::EventState> st, std::shared_ptr<internal::ListenerNode> node)
      : st_(std::move(st)), node_(std::move(node)) {}
  SelectArm(SelectArm&& other) noexcept : st_(std::move(other.st_)), node_(std::move(other.node_)) {}
  SelectArm& operator=(SelectArm&&) = delete;
  ~SelectArm();

  bool arm(internal::Waiter& w, int index);
  Output take() { return {}; }

 private:
  std::shared_ptr<internal::EventState> st_;
  std::shared_ptr<internal::ListenerNode> node_;
  internal::Waiter* waiter_ = nullptr;
};

}  // namespace runtime
