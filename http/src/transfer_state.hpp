// What one transfer's two sides share: the curl agent thread fills it, a task in the runtime drains
// it.
//
// The agent thread is not a runtime thread, so it cannot resume a task directly. Everything the two
// sides exchange sits here behind one mutex, and the agent wakes the waiting task through the
// runtime's notify-all Event, which carries no data, only "look again". The task listens before it
// looks at the state and waits after, so a change made between the two is not missed; a wake-up
// that finds nothing new (a chunk the task already took) only costs one more look.
//
// Back-pressure: the body buffer holds at most about `buffer_limit` bytes. When it is full the agent
// refuses the chunk, and the write callback answers curl with CURL_WRITEFUNC_PAUSE (curl keeps the
// chunk and hands it over again when resumed). When the task drains the buffer below half the limit
// it asks the agent to resume. With a paused transfer curl stops reading the socket, so the kernel's
// receive window fills and the server's writes block: a slow reader slows the sender instead of
// growing our memory.

#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <span>

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response_head.hpp"
#include "runtime/event.hpp"
#include "runtime/executor.hpp"

namespace http::internal {

// One item of a body stream: a chunk, or the one error that ends it. std::nullopt: the body ended.
using BodyItem = std::optional<std::expected<Bytes, Error>>;

class TransferState {
 public:
  explicit TransferState(std::size_t buffer_limit);

  // --- Agent thread.
  enum class Offer { kTaken, kFull, kAbandoned };
  void deliver_head(ResponseHead head);
  // Appends a chunk unless the buffer is full (kFull: pause and offer it again later) or nobody
  // will read it any more (kAbandoned: stop the transfer).
  Offer offer(std::span<const char> data);
  // The transfer is over. `failure` before the head fails the head; after it, it becomes the body's
  // last item, behind the chunks still buffered.
  void finish(std::optional<Error> failure);

  // --- The task that owns the transfer. One waiter at a time.
  // Cancellable like every runtime wait: a cancelled task unwinds from here.
  runtime::Task<std::expected<ResponseHead, Error>> wait_head();
  struct Next {
    BodyItem item;
    bool resume = false;  // the agent paused this transfer and should now resume it
  };
  runtime::Task<Next> next();
  // The reader is gone; later offers answer kAbandoned.
  void abandon();
  // True once finish() has run; the agent holds no curl handle for this transfer any more.
  bool finished() const;

 private:
  mutable std::mutex mutex_;
  std::optional<ResponseHead> head_;
  bool head_taken_ = false;
  std::deque<Bytes> chunks_;
  std::size_t buffered_ = 0;
  std::size_t buffer_limit_;
  bool paused_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
  bool end_given_ = false;
  std::optional<Error> failure_;
  runtime::Event changed_;  // notified after every change above
};

}  // namespace http::internal
