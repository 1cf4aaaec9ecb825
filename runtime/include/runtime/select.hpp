// Waiting for the first of several sources without losing or duplicating values.
//
// Each source is asked in turn whether it can give something right away; if none
// can, the task waits on all of them and the first to deliver wins. Exactly one
// source gives a value: the others are abandoned and take nothing (a value that
// arrives on a losing source stays there for the next receive). Long-running work
// belongs in a spawned sub-task that reports into a oneshot or channel, so that
// selecting never cancels the work itself.
//
//   auto r = co_await runtime::select(runtime::SelectOrder::kPriority,
//                                     commands,                // Receiver<Command>
//                                     pass_result,             // OneshotReceiver<Report>
//                                     runtime::Deadline::after(30s));
//   switch (r.index()) {
//     case 0: handle(std::get<0>(r));  break;   // std::optional<Command>
//     case 1: finish(std::get<1>(r));  break;   // std::optional<Report>
//     case 2: tick();                  break;   // TimedOut
//   }
//
// Sources: Receiver<T> (std::optional<T>), UnboundedQueue<T> (T),
// OneshotReceiver<T> (std::optional<T>), JoinHandle<T> (JoinResult<T>), AckWaiter
// (std::monostate), EventListener (std::monostate), AsyncMutex<T> (its Guard),
// Deadline (TimedOut). Lvalue sources are used in place and must outlive the
// wait; rvalues (a Deadline) are kept by the select.
//
// kPriority looks at the sources in argument order every time, so an earlier
// source that is always ready starves later ones; kRandom uses a fresh uniformly
// random order on each call, from a fast per-thread generator.
#pragma once

#include <tuple>
#include <utility>
#include <variant>

#include "runtime/executor.hpp"
#include "runtime/internal/waiter.hpp"

namespace runtime {

enum class SelectOrder { kPriority, kRandom };

template <class S>
using SelectOutput = typename decltype(std::declval<S&>().select_arm())::Output;

// Cancellable: a cancelled select takes nothing from any source.
template <class... S>
Task<std::variant<SelectOutput<std::remove_cvref_t<S>>...>> select(SelectOrder order, S&&... sources);

}  // namespace runtime

#include "runtime/internal/select_impl.hpp"
