// A bounded multi-producer, single-consumer channel that sees both ends go.
//
// `Sender<T>` is copyable; `Receiver<T>` is the one consumer (movable). A send
// waits while the buffer is full, and fails, giving the value back, once the
// receiver is gone or closed. When the last sender goes, the receiver still gets
// every buffered value and then `std::nullopt`. Cancelled sends put nothing and
// cancelled receives take nothing.
//
// Capacity 1 is the actor command channel: room for exactly one message; a sender
// whose message finds the slot occupied waits until the receiver has taken the
// previous one.
//
//   auto [tx, rx] = runtime::channel<Command>(1);
//   if (auto r = co_await tx.send(Command::kStop); !r) { /* actor gone */ }
//   while (std::optional<Command> c = co_await rx.receive()) { ... }
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/executor.hpp"
#include "runtime/internal/waiter.hpp"

namespace runtime {

// The receiver is gone (dropped or closed); the value comes back.
template <class T>
struct SendError {
  T value;
};

enum class TrySendErrorKind { kFull, kClosed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};

enum class TryReceiveError {
  kEmpty,   // nothing buffered yet, senders still exist
  kClosed,  // drained and no sender is left (or, for a oneshot, nothing will come)
};

namespace internal {
template <class T>
struct ChannelState;
}

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other);
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Waits for room. Fails once the receiver is gone. Cancellable (the value is
  // then dropped with the task, never half-sent).
  Task<std::expected<void, SendError<T>>> send(T value) const;

  std::expected<void, TrySendError<T>> try_send(T value) const;

  // True once the receiver is gone or closed.
  bool is_closed() const;

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Sender(std::shared_ptr<internal::ChannelState<T>> s) : state_(std::move(s)) {}
  void release() noexcept;
  std::shared_ptr<internal::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;  // connected to nothing
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept;
  ~Receiver();

  // The next value; nullopt once every sender is gone and the buffer is drained
  // (or after close() and the drain). Cancellable.
  Task<std::optional<T>> receive();

  std::expected<T, TryReceiveError> try_receive();

  // For tests and diagnostics: how many values wait in the buffer right now.
  std::size_t buffered() const;

  // Refuses further sends (waiting senders get their values back); what is
  // buffered can still be received.
  void close();

  // For select(): gives std::optional<T> as receive() does.
  class SelectArm;
  SelectArm select_arm();

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  explicit Receiver(std::shared_ptr<internal::ChannelState<T>> s) : state_(std::move(s)) {}
  void release() noexcept;
  std::shared_ptr<internal::ChannelState<T>> state_;
};

// REQUIRES: capacity >= 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

}  // namespace runtime

#include "runtime/internal/channel_impl.hpp"
