// Acknowledgements. The completer side is a oneshot sender shared by every Ack
// copy: completing sends, and the last copy going drops the sender unsent, which
// the waiter sees the same way (a oneshot receive ends either way).
#include "runtime/ack.hpp"

#include <mutex>

namespace runtime {

struct Ack::Core {
  explicit Core(OneshotSender<std::monostate> s) : tx(std::move(s)) {}
  std::mutex m;  // copies may complete from several threads at once
  OneshotSender<std::monostate> tx;
};

std::pair<Ack, AckWaiter> make_ack() {
  auto [tx, rx] = oneshot<std::monostate>();
  return {Ack(std::make_shared<Ack::Core>(std::move(tx))), AckWaiter(std::move(rx))};
}

void Ack::complete() noexcept {
  if (!core_) return;
  {
    std::lock_guard lock(core_->m);
    if (core_->tx.valid()) (void)core_->tx.send(std::monostate{});
  }
  core_.reset();
}

// Either outcome of the receive (completed, or every Ack gone) is the same here.
Task<void> AckWaiter::wait() { return internal::wait_one_void(rx_.select_arm()); }

bool AckWaiter::is_completed() const { return rx_.is_ready(); }

}  // namespace runtime
