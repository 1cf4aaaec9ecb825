// A notify-all event for "wait until something changed" with no lost wake-up.
//
// Register first, then re-check the condition, then wait: a notification that
// comes between listen() and wait() is kept by the listener.
//
//   for (;;) {
//     runtime::EventListener l = table_changed.listen();
//     if (auto rows = try_read()) co_return *rows;
//     co_await l.wait();
//   }
//
// `notify_all()` wakes every listener registered before it (from any thread) and
// none registered after. A listener is one-shot: once notified it stays notified;
// listen again for the next change. `Event` is a handle: copies are the same event.
#pragma once

#include <cstddef>
#include <memory>
#include <variant>

#include "runtime/executor.hpp"
#include "runtime/internal/waiter.hpp"

namespace runtime {

namespace internal {
struct EventState;
struct ListenerNode;
}  // namespace internal

class EventListener {
 public:
  EventListener() = default;  // listens to nothing; wait() never returns
  EventListener(EventListener&& other) noexcept;
  EventListener& operator=(EventListener&& other) noexcept;
  ~EventListener();  // frees the registration

  // Returns once notified (at once if that already happened). Cancellable; the
  // registration survives a cancelled wait.
  Task<void> wait();

  bool is_notified() const;

  class SelectArm;
  // For select(): gives std::monostate once notified.
  SelectArm select_arm();

 private:
  friend class Event;
  EventListener(std::shared_ptr<internal::EventState> state, std::shared_ptr<internal::ListenerNode> node);
  void release() noexcept;
  std::shared_ptr<internal::EventState> state_;
  std::shared_ptr<internal::ListenerNode> node_;
};

class Event {
 public:
  Event();

  EventListener listen() const;
  void notify_all() const;

  // For tests and diagnostics: listeners registered and not yet notified.
  std::size_t listener_count() const;

 private:
  std::shared_ptr<internal::EventState> state_;
};

}  // namespace runtime

#include "runtime/internal/event_impl.hpp"
