// Template definitions for channel.hpp.
//
// Waiting senders park their value in their own node. When the receiver takes a
// value and so makes room, it moves the first waiting sender's value into the
// buffer and releases that sender; a sender that was cancelled meanwhile is
// skipped and its value goes down with its task. So room in the buffer implies
// that no live sender waits, and the buffer plus the waiting senders keep send
// order.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "runtime/internal/waiter.hpp"

namespace runtime {
namespace internal {

template <class T>
struct SendNode : ListHook {
  Waiter* waiter = nullptr;
  int index = 0;
  std::optional<T> value;  // ours until delivered
  bool delivered = false;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex m;
  const std::size_t capacity;
  std::deque<T> buffer;
  std::size_t senders = 1;
  bool open = true;  // the receiver exists and has not closed
  WaitList<SendNode<T>> blocked_senders;
  WaitList<WaitNode<std::optional<T>>> receivers;

  enum class Put { kSent, kFull, kClosed };

  // REQUIRES: m held. Moves from `value` only when the result is kSent.
  Put try_put(T& value) {
    if (!open) return Put::kClosed;
    if (serve_first(receivers, [&](auto& n) { n.value.emplace(std::move(value)); })) return Put::kSent;
    if (buffer.size() < capacity) {
      buffer.push_back(std::move(value));
      return Put::kSent;
    }
    return Put::kFull;
  }

  // REQUIRES: m held, buffer not empty.
  T take_front() {
    T v = std::move(buffer.front());
    buffer.pop_front();
    serve_first(blocked_senders, [&](SendNode<T>& n) {
      buffer.push_back(std::move(*n.value));
      n.value.reset();
      n.delivered = true;
    });
    return v;
  }

  // REQUIRES: m held. Nothing more will be sent or received.
  void fail_senders() {
    while (serve_first(blocked_senders, [](SendNode<T>&) {})) {
    }
  }
  void end_receivers() {
    if (!buffer.empty()) return;
    while (serve_first(receivers, [](auto& n) { n.value.emplace(std::nullopt); })) {
    }
  }
  bool ended() const { return buffer.empty() && (senders == 0 || !open); }
};

// Unlinks a send node when the sending task resumes or unwinds.
template <class T>
struct SendNodeGuard {
  ChannelState<T>* st;
  SendNode<T>* node;
  ~SendNodeGuard() {
    std::lock_guard lock(st->m);
    st->blocked_senders.erase(node);
  }
};

}  // namespace internal

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  if (capacity == 0) internal::fatal("channel: capacity must be at least 1");
  auto st = std::make_shared<internal::ChannelState<T>>(capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

template <class T>
Sender<T>::Sender(const Sender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  ++state_->senders;
}

template <class T>
Sender<T>& Sender<T>::operator=(const Sender& other) {
  if (this != &other) *this = Sender(other);
  return *this;
}

template <class T>
Sender<T>& Sender<T>::operator=(Sender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Sender<T>::~Sender() {
  release();
}

template <class T>
void Sender<T>::release() noexcept {
  auto st = std::move(state_);
  if (!st) return;
  std::lock_guard lock(st->m);
  if (--st->senders == 0) st->end_receivers();
}

namespace internal {

template <class T>
Task<std::expected<void, SendError<T>>> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  Waiter w;
  SendNode<T> node;
  {
    std::lock_guard lock(st->m);
    switch (st->try_put(value)) {
      case ChannelState<T>::Put::kSent: co_return std::expected<void, SendError<T>>();
      case ChannelState<T>::Put::kClosed: co_return std::unexpected(SendError<T>{std::move(value)});
      case ChannelState<T>::Put::kFull: break;
    }
    node.waiter = &w;
    node.value.emplace(std::move(value));
    st->blocked_senders.push_back(&node);
  }
  SendNodeGuard<T> unlink{st.get(), &node};
  co_await suspend(w);
  if (node.delivered) co_return std::expected<void, SendError<T>>();
  co_return std::unexpected(SendError<T>{std::move(*node.value)});
}

}  // namespace internal

// The state is taken when send() is called, so the wait holds it even if this
// Sender goes first.
template <class T>
Task<std::expected<void, SendError<T>>> Sender<T>::send(T value) const {
  return internal::channel_send(state_, std::move(value));
}

template <class T>
std::expected<void, TrySendError<T>> Sender<T>::try_send(T value) const {
  std::lock_guard lock(state_->m);
  switch (state_->try_put(value)) {
    case internal::ChannelState<T>::Put::kSent: return {};
    case internal::ChannelState<T>::Put::kClosed:
      return std::unexpected(TrySendError<T>{TrySendErrorKind::kClosed, std::move(value)});
    case internal::ChannelState<T>::Put::kFull: break;
  }
  return std::unexpected(TrySendError<T>{TrySendErrorKind::kFull, std::move(value)});
}

template <class T>
bool Sender<T>::is_closed() const {
  std::lock_guard lock(state_->m);
  return !state_->open;
}

template <class T>
class Receiver<T>::SelectArm {
 public:
  using Output = std::optional<T>;

  explicit SelectArm(std::shared_ptr<internal::ChannelState<T>> st) : st_(std::move(st)) {}
  SelectArm(SelectArm&& other) noexcept : st_(std::move(other.st_)) {}
  SelectArm& operator=(SelectArm&&) = delete;
  ~SelectArm() {
    if (!st_) return;
    std::lock_guard lock(st_->m);
    st_->receivers.erase(&node_);
  }

  bool arm(internal::Waiter& w, int index) {
    if (!st_) return false;
    std::lock_guard lock(st_->m);
    if (!st_->buffer.empty()) {
      if (!w.claim(index)) return false;
      node_.value.emplace(st_->take_front());
      return true;
    }
    if (st_->ended()) {
      if (!w.claim(index)) return false;
      node_.value.emplace(std::nullopt);
      return true;
    }
    node_.waiter = &w;
    node_.index = index;
    st_->receivers.push_back(&node_);
    return false;
  }

  Output take() { return std::move(*node_.value); }

 private:
  std::shared_ptr<internal::ChannelState<T>> st_;
  internal::WaitNode<std::optional<T>> node_;
};

template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

template <class T>
Receiver<T>::~Receiver() {
  release();
}

template <class T>
void Receiver<T>::release() noexcept {
  auto st = std::move(state_);
  if (!st) return;
  std::deque<T> dropped;  // destroyed after the lock: a value's destructor may do anything
  std::lock_guard lock(st->m);
  st->open = false;
  dropped.swap(st->buffer);
  st->fail_senders();
}

template <class T>
void Receiver<T>::close() {
  std::lock_guard lock(state_->m);
  state_->open = false;
  state_->fail_senders();
  state_->end_receivers();
}

template <class T>
Task<std::optional<T>> Receiver<T>::receive() {
  return internal::wait_one(select_arm());
}

template <class T>
std::expected<T, TryReceiveError> Receiver<T>::try_receive() {
  std::lock_guard lock(state_->m);
  if (!state_->buffer.empty()) return state_->take_front();
  if (state_->ended()) return std::unexpected(TryReceiveError::kClosed);
  return std::unexpected(TryReceiveError::kEmpty);
}

template <class T>
std::size_t Receiver<T>::buffered() const {
  std::lock_guard lock(state_->m);
  return state_->buffer.size();
}

template <class T>
typename Receiver<T>::SelectArm Receiver<T>::select_arm() {
  return SelectArm(state_);
}

}  // namespace runtime
