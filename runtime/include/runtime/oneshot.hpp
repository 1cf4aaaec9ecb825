// A one-shot value channel: one sender, one receiver, at most one value.
//
// The receiver gets the value, or nullopt once the sender is dropped unsent. A
// receive that is cancelled takes nothing (the value stays for a later receive).
//
//   auto [tx, rx] = runtime::oneshot<Report>();
//   runtime::spawn_detached(upload_pass(std::move(tx)));
//   std::optional<Report> r = co_await rx.receive();
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "runtime/channel.hpp"  // TryReceiveError
#include "runtime/executor.hpp"
#include "runtime/internal/waiter.hpp"

namespace runtime {

namespace internal {
template <class T>
struct OneshotState;
}

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;  // connected to nothing
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept;
  ~OneshotSender();

  // Delivers the value; gives it back if the receiver is gone. The sender is spent
  // either way. REQUIRES: not spent.
  std::expected<void, T> send(T value);

  // True once the receiver is gone.
  bool is_closed() const;

  // False once spent (sent), moved from or default-constructed.
  bool valid() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<internal::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() noexcept;
  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;  // connected to nothing
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept;
  ~OneshotReceiver();

  // The value, or nullopt if the sender went without sending (or the value was
  // already taken). Cancellable.
  Task<std::optional<T>> receive();

  std::expected<T, TryReceiveError> try_receive();

  // True once a value is there or none can come.
  bool is_ready() const;

  bool valid() const noexcept { return state_ != nullptr; }

  // For select(): gives std::optional<T> as receive() does.
  class SelectArm;
  SelectArm select_arm();

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<internal::OneshotState<T>> s) : state_(std::move(s)) {}
  void release() noexcept;
  std::shared_ptr<internal::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

}  // namespace runtime

#include "runtime/internal/oneshot_impl.hpp"
