// A one-shot acknowledgement: a completion signal without a value.
//
// The `Ack` travels with a message (copies of it too); whoever handles the message
// calls `complete()`. If every copy is dropped without completing (the message was
// discarded, the actor went away), that counts as completed as well: the waiter
// cannot tell the two apart and never waits for a message nobody will handle.
//
//   auto [ack, done] = runtime::make_ack();
//   co_await commands.send(Command{Flush{std::move(ack)}});
//   co_await done.wait();   // handled, or dropped
#pragma once

#include <memory>
#include <utility>
#include <variant>

#include "runtime/executor.hpp"
#include "runtime/oneshot.hpp"

namespace runtime {

class AckWaiter;

class Ack {
 public:
  Ack() = default;  // connected to nothing; complete() does nothing
  Ack(const Ack&) = default;
  Ack(Ack&&) noexcept = default;
  Ack& operator=(const Ack&) = default;
  Ack& operator=(Ack&&) noexcept = default;
  ~Ack() = default;  // the last copy's destruction completes

  // Completes the acknowledgement (the first call of any copy counts) and lets go
  // of this copy.
  void complete() noexcept;

  bool valid() const noexcept { return core_ != nullptr; }

 private:
  struct Core;
  friend std::pair<Ack, AckWaiter> make_ack();
  explicit Ack(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
};

class AckWaiter {
 public:
  AckWaiter() = default;
  AckWaiter(AckWaiter&&) noexcept = default;
  AckWaiter& operator=(AckWaiter&&) noexcept = default;

  // Returns once the acknowledgement is completed or every Ack copy is gone.
  // Cancellable; may be called again after a cancelled wait.
  Task<void> wait();

  bool is_completed() const;

  // For select(): gives std::monostate.
  auto select_arm();

 private:
  friend std::pair<Ack, AckWaiter> make_ack();
  explicit AckWaiter(OneshotReceiver<std::monostate> rx) : rx_(std::move(rx)) {}
  OneshotReceiver<std::monostate> rx_;
};

std::pair<Ack, AckWaiter> make_ack();

inline auto AckWaiter::select_arm() {
  auto map = [](std::optional<std::monostate>) { return std::monostate{}; };
  return internal::MappedArm<OneshotReceiver<std::monostate>::SelectArm, std::monostate, decltype(map)>(
      rx_.select_arm(), map);
}

}  // namespace runtime
