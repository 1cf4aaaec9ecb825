// Early return for std::expected, the one way the project propagates an error value.
//
//   std::expected<Header, Error> read_header(Reader& r) {
//     QUORVEL_TRY(r.begin_object("struct Header"));          // returns r's error, if any
//     QUORVEL_TRY_ASSIGN(auto version, r.read_uint32());     // version is the value
//     return Header{version};
//   }
//
// The enclosing function returns a std::expected (or, for QUORVEL_CO_*, is a coroutine whose result is
// one) whose error type can be made implicitly from the expression's error. The error of a temporary is
// moved; that of a named value is copied, so the named value is left as it was. g++ 12 has no monadic std::expected,
// which is why these are macros and not `and_then` chains.
#pragma once

#include <expected>
#include <utility>

#define QUORVEL_TRY_CONCAT_INNER_(a, b) a##b
#define QUORVEL_TRY_CONCAT_(a, b) QUORVEL_TRY_CONCAT_INNER_(a, b)
#define QUORVEL_TRY_NAME_ QUORVEL_TRY_CONCAT_(quorvel_try_, __LINE__)

// Evaluates the expression (a std::expected of any value type) and returns its error if it has one.
#define QUORVEL_TRY(...) QUORVEL_TRY_IMPL_(QUORVEL_TRY_NAME_, return, __VA_ARGS__)

// Evaluates the expression; on an error returns it, otherwise moves the value into `lhs`, which may
// be a declaration (`auto name`) or an existing variable.
#define QUORVEL_TRY_ASSIGN(lhs, ...) QUORVEL_TRY_ASSIGN_IMPL_(QUORVEL_TRY_NAME_, return, lhs, __VA_ARGS__)

// The same inside coroutines, which end with co_return.
#define QUORVEL_CO_TRY(...) QUORVEL_TRY_IMPL_(QUORVEL_TRY_NAME_, co_return, __VA_ARGS__)
#define QUORVEL_CO_TRY_ASSIGN(lhs, ...) QUORVEL_TRY_ASSIGN_IMPL_(QUORVEL_TRY_NAME_, co_return, lhs, __VA_ARGS__)

#define QUORVEL_TRY_IMPL_(tmp, ret, ...)                                                                             \
  do {                                                                                                               \
    if (auto&& tmp = (__VA_ARGS__); !tmp.has_value()) ret std::unexpected(std::forward<decltype(tmp)>(tmp).error()); \
  } while (false)

#define QUORVEL_TRY_ASSIGN_IMPL_(tmp, ret, lhs, ...)                 \
  auto tmp = (__VA_ARGS__);                                          \
  if (!tmp.has_value()) ret std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
