/*
 * Passes a response head, body chunks and the final outcome from the thread driving curl to the
 * one task that reads them. The agent's calls change the fields under mutex_ and notify changed_
 * after releasing it; the two waiting coroutines loop, registering a listener, looking under the
 * lock and suspending only once it is released. Buffered chunks go out in arrival order before the
 * end or the failure is reported.
 */
#include "transfer_state.hpp"

#include <algorithm>
#include <utility>

namespace http::internal {

// A limit of 0 would make offer() refuse even into an empty buffer, and with nothing to drain no
// resume would ever follow.
TransferState::TransferState(std::size_t buffer_limit) : buffer_limit_(std::max<std::size_t>(buffer_limit, 1)) {}

void TransferState::deliver_head(ResponseHead head) {
  {
    std::lock_guard lock(mutex_);
    head_ = std::move(head);
  }
  changed_.notify_all();
}

TransferState::Offer TransferState::offer(std::span<const char> data) {
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return Offer::kAbandoned;
    // Tested before appending, so a chunk is taken whole and may overshoot: with a limit of 65536
    // and 65535 bytes buffered, another 16384 still fit.
    if (buffered_ >= buffer_limit_) {
      paused_ = true;
      return Offer::kFull;
    }
    chunks_.emplace_back(reinterpret_cast<const std::uint8_t*>(data.data()),
                         reinterpret_cast<const std::uint8_t*>(data.data()) + data.size());
    buffered_ += data.size();
  }
  changed_.notify_all();
  return Offer::kTaken;
}

void TransferState::finish(std::optional<Error> failure) {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    failure_ = std::move(failure);
  }
  changed_.notify_all();
}

void TransferState::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
}

bool TransferState::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

runtime::Task<std::expected<ResponseHead, Error>> TransferState::wait_head() {
  while (true) {
    runtime::EventListener listener = changed_.listen();
    std::optional<std::expected<ResponseHead, Error>> result;
    {
      std::lock_guard lock(mutex_);
      if (head_) {
        result = std::move(*head_);
        // Moving out of the head leaves the optional engaged, so without the reset a second call
        // would return an emptied head.
        head_.reset();
      } else if (finished_) {
        result = std::unexpected(
            failure_.value_or(Error(ErrorKind::kTransport, "The connection closed before a response head arrived")));
      }
    }
    if (result) co_return std::move(*result);
    co_await listener.wait();
  }
}

runtime::Task<TransferState::Next> TransferState::next() {
  while (true) {
    runtime::EventListener listener = changed_.listen();
    std::optional<Next> result;
    {
      std::lock_guard lock(mutex_);
      if (!chunks_.empty()) {
        Bytes chunk = std::move(chunks_.front());
        chunks_.pop_front();
        buffered_ -= chunk.size();
        bool resume = false;
        // Resume at half the limit, not at the first byte of room: a transfer paused and resumed
        // for every chunk would cost a wake-up of the agent per 16 KiB.
        if (paused_ && buffered_ <= buffer_limit_ / 2) {
          // With a limit of 65536 this happens at 32768 bytes or fewer. Clearing the flag keeps
          // later calls from asking again until another offer is refused.
          paused_ = false;
          resume = true;
        }
        result = Next{BodyItem(std::move(chunk)), resume};
      } else if (finished_) {
        // The failure is handed out once; every later call gets std::nullopt, so a read loop ends.
        if (failure_ && !end_given_) {
          result = Next{BodyItem(std::unexpected(*failure_)), false};
        } else {
          result = Next{BodyItem(std::nullopt), false};
        }
        end_given_ = true;
      }
    }
    if (result) co_return std::move(*result);
    co_await listener.wait();
  }
}

}  // namespace http::internal
