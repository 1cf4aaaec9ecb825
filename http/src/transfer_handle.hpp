// The reader's end of one transfer: owns the transfer's life on the agent.
//
// A handle is made as soon as a request is submitted and moves from the task awaiting the head into
// the BodyStream. Whoever holds it last decides the transfer's fate by dropping it: a cancelled
// send(), a dropped Response, a dropped BodyStream all end here, and the destructor has the agent
// abort the transfer, which closes its connection. The handle also keeps the agent alive, so the
// agent thread outlives every transfer it runs.

#pragma once

#include <cstdint>
#include <memory>

#include "agent.hpp"
#include "transfer_state.hpp"

namespace http::internal {

class TransferHandle {
 public:
  TransferHandle(std::shared_ptr<Agent> agent, std::shared_ptr<TransferState> state, std::uint64_t id)
      : agent_(std::move(agent)), state_(std::move(state)), id_(id) {}
  ~TransferHandle() {
    state_->abandon();
    // A finished transfer has left the agent already; nothing to stop.
    if (!state_->finished()) agent_->abort(id_);
  }
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;

  TransferState& state() { return *state_; }

  runtime::Task<BodyItem> next() {
    TransferState::Next next = co_await state_->next();
    if (next.resume) agent_->resume(id_);
    co_return std::move(next.item);
  }

 private:
  std::shared_ptr<Agent> agent_;
  std::shared_ptr<TransferState> state_;
  std::uint64_t id_;
};

}  // namespace http::internal
