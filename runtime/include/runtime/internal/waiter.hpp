// The machinery under every wait of the runtime's primitives.
//
// A suspended operation (a lock, a receive, a select over several sources) owns
// one Waiter. The Waiter is registered, through one node per source, in the wait
// lists of the sources it waits on. Exactly one party wins it:
//
//  * a source that can serve it calls claim(index) with its own lock held; if
//    that succeeds the source moves what it gives into its node (the value, the
//    lock) and calls wake(), still under its lock;
//  * or the cancellation slot fires and cancel() wins, and the task unwinds.
//
// A source that finds its node already won elsewhere (or cancelled) unlinks it and
// serves the next one, so an abandoned wait leaves nothing behind: a lock passes
// to the next in line, a value goes to the next receiver or stays buffered.
// Because the value is handed over under the source's lock and the claim is
// decided under the Waiter's, nothing is ever delivered twice or dropped between
// the two.
//
// Nodes live in the waiting coroutine's frame and unlink themselves (under the
// source's lock) when it resumes or unwinds; a source touches a node only while
// holding its lock and while the node is linked, which is what keeps frame memory
// safe to reference from another thread. Lock order: source, then Waiter.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "runtime/executor.hpp"

namespace runtime::internal {

// Reports a broken invariant or a bug that escaped a task, then aborts (base/fatal.hpp).
[[noreturn]] void fatal(std::string_view message) noexcept;

// True once the runtime has stopped for the process's exit: nothing it is given
// runs any more.
bool stopped_for_exit() noexcept;

// The same for an exception that escaped a task.
[[noreturn]] void task_failed(std::exception_ptr error) noexcept;

// The co_spawn completion of a task whose body already caught everything.
struct IgnoreCompletion {
  void operator()(std::exception_ptr e) const noexcept {
    if (e) task_failed(e);
  }
};

// A fast per-thread generator (not for anything secret).
std::uint64_t fast_random() noexcept;

class Waiter {
 public:
  static constexpr int kPending = -1;
  static constexpr int kCancelled = -2;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Wins this operation for `source` if it is still pending. Called by a source
  // with its lock held.
  bool claim(int source);

  // Resumes the task. REQUIRES: the caller's claim() succeeded and it has filled
  // its node. Called with the source's lock held.
  void wake();

  // The source that won, kPending or kCancelled.
  int winner() const;

  // Suspends until woken (returns the winner) or cancelled (throws
  // asio::system_error(operation_aborted)). Completes at once if already woken.
  friend Task<int> suspend(Waiter& w);

 private:
  struct SuspendInit;
  friend struct SuspendInit;
  void cancel();
  // Returns false (and keeps the resumer) if the wait is still open.
  bool attach(std::move_only_function<void(std::error_code)> resume);

  mutable std::mutex m_;
  int state_ = kPending;
  bool woken_ = false;
  std::move_only_function<void(std::error_code)> resume_;
};

Task<int> suspend(Waiter& w);

// Intrusive links of a node in a source's wait list.
struct ListHook {
  ListHook* prev = nullptr;
  ListHook* next = nullptr;
  bool linked = false;
};

// A FIFO of nodes. Not synchronised: the owning source's lock guards it.
template <class Node>
class WaitList {
 public:
  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Node* front() const noexcept { return static_cast<Node*>(head_); }

  void push_back(Node* n) noexcept {
    ListHook* h = n;
    h->prev = tail_;
    h->next = nullptr;
    if (tail_) tail_->next = h;
    else head_ = h;
    tail_ = h;
    h->linked = true;
    ++size_;
  }

  void erase(Node* n) noexcept {
    ListHook* h = n;
    if (!h->linked) return;
    if (h->prev) h->prev->next = h->next;
    else head_ = h->next;
    if (h->next) h->next->prev = h->prev;
    else tail_ = h->prev;
    h->prev = h->next = nullptr;
    h->linked = false;
    --size_;
  }

  Node* pop_front() noexcept {
    Node* n = front();
    if (n) erase(n);
    return n;
  }

 private:
  ListHook* head_ = nullptr;
  ListHook* tail_ = nullptr;
  std::size_t size_ = 0;
};

// The node of a Waiter in one source's list, with room for what the source hands
// over.
template <class V>
struct WaitNode : ListHook {
  Waiter* waiter = nullptr;
  int index = 0;
  std::optional<V> value;
};

// Pops nodes until one can be won; `fill(node)` then hands it its value and the
// waiter is woken. Returns false if no node could be won (the list is then empty).
// REQUIRES: the source's lock is held.
template <class Node, class Fill>
bool serve_first(WaitList<Node>& list, Fill&& fill) {
  while (Node* n = list.pop_front()) {
    if (n->waiter->claim(n->index)) {
      fill(*n);
      n->waiter->wake();
      return true;
    }
  }
  return false;
}

// Waits on one source through its select arm: takes at once if it can, else
// registers and suspends. The shared path of every single-source wait.
// The arm is moved into a local declared after the Waiter: parameters outlive
// locals in a coroutine frame, and a node must be unlinked before its Waiter goes.
template <class Arm>
Task<typename Arm::Output> wait_one(Arm source) {
  Waiter w;
  Arm arm = std::move(source);
  if (!arm.arm(w, 0)) co_await suspend(w);
  co_return arm.take();
}

// The same for waits whose outcome is only "it happened".
template <class Arm>
Task<void> wait_one_void(Arm source) {
  Waiter w;
  Arm arm = std::move(source);
  if (!arm.arm(w, 0)) co_await suspend(w);
  (void)arm.take();
}

// Adapts an arm's output (a JoinHandle gives JoinResult<T> rather than the
// optional its oneshot carries).
template <class Arm, class Out, class Map>
class MappedArm {
 public:
  using Output = Out;
  MappedArm(Arm arm, Map map) : arm_(std::move(arm)), map_(std::move(map)) {}
  bool arm(Waiter& w, int index) { return arm_.arm(w, index); }
  Output take() { return map_(arm_.take()); }

 private:
  Arm arm_;
  Map map_;
};

}  // namespace runtime::internal
