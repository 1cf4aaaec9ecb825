// A visitor made of lambdas, one per alternative, for std::visit:
//
//   std::visit(Overload{[&](const Checkpoint& c) { ... }, [&](const DataLine& d) { ... }}, line);
//
// Every alternative must be handled; a variant that gains one then fails to compile where it is
// visited, rather than falling into a default.
#pragma once

namespace base {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out: clang 16 does not deduce an aggregate's arguments by itself.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace base
