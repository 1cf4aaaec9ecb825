// Template definitions for select.hpp.
//
// One Waiter is shared by an arm per source. Arming in the chosen order either
// takes at once from the first source that can give (after winning the Waiter)
// or registers; once anything has won, arming stops. Every arm unlinks itself
// when the select's frame resumes or unwinds, so the losers are left untouched.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "runtime/internal/waiter.hpp"

namespace runtime {
namespace internal {

template <std::size_t N>
std::array<int, N> select_order(SelectOrder order) {
  std::array<int, N> idx{};
  for (std::size_t i = 0; i < N; ++i) idx[i] = static_cast<int>(i);
  if (order == SelectOrder::kRandom) {
    for (std::size_t i = N - 1; i > 0; --i) {
      std::size_t j = static_cast<std::size_t>(fast_random() % (i + 1));
      std::swap(idx[i], idx[j]);
    }
  }
  return idx;
}

template <class Out, class... Arms, std::size_t... I>
Task<Out> select_arms(SelectOrder order, std::tuple<Arms...> source, std::index_sequence<I...>) {
  constexpr std::size_t kN = sizeof...(Arms);
  Waiter w;
  std::tuple<Arms...> arms = std::move(source);  // after w: unlinked before it goes
  int winner = Waiter::kPending;
  for (int i : select_order<kN>(order)) {
    bool took = false;
    ((I == static_cast<std::size_t>(i) ? (took = std::get<I>(arms).arm(w, static_cast<int>(I))) : false), ...);
    if (took) {
      winner = i;
      break;
    }
    if (w.winner() != Waiter::kPending) break;  // a source already delivered
  }
  if (winner == Waiter::kPending) winner = co_await suspend(w);
  std::optional<Out> out;
  ((I == static_cast<std::size_t>(winner) ? (out.emplace(std::in_place_index<I>, std::get<I>(arms).take()), 0) : 0),
   ...);
  co_return std::move(*out);
}

}  // namespace internal

template <class... S>
Task<std::variant<SelectOutput<std::remove_cvref_t<S>>...>> select(SelectOrder order, S&&... sources) {
  static_assert(sizeof...(S) >= 1, "select needs at least one source");
  using Out = std::variant<SelectOutput<std::remove_cvref_t<S>>...>;
  return internal::select_arms<Out>(order, std::tuple<decltype(sources.select_arm())...>(sources.select_arm()...),
                                    std::index_sequence_for<S...>{});
}

}  // namespace runtime
