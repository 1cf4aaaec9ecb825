// An unbounded multi-producer, multi-consumer FIFO queue.
//
// `push` never waits and may be called from any thread (also outside the
// runtime). Each pushed value goes to exactly one receiver: straight to the
// longest-waiting receiver if there is one, into the buffer otherwise. A receive
// that is cancelled while waiting takes nothing.
//
// `UnboundedQueue<T>` is a handle: copies refer to the same queue. There is no
// close; end a stream in-band (a sentinel value) or use `channel<T>`.
//
//   runtime::UnboundedQueue<Event> q;
//   q.push(ev);                       // any thread
//   Event e = co_await q.receive();   // a task
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/executor.hpp"
#include "runtime/internal/waiter.hpp"

namespace runtime {

template <class T>
class UnboundedQueue {
  struct State;

 public:
  UnboundedQueue();

  void push(T value) const;

  // Waits while the queue is empty. Cancellable.
  Task<T> receive() const;

  std::optional<T> try_receive() const;

  // Buffered values (values handed straight to a waiter are not counted).
  std::size_t size() const;
  bool empty() const { return size() == 0; }

  // For select(): gives a T.
  class SelectArm;
  SelectArm select_arm() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace runtime

#include "runtime/internal/queue_impl.hpp"
