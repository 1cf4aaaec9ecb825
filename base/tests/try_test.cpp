/*
 * Runs the early-return macros in plain functions and in coroutines, over small helpers chained so
 * that different steps can fail. The error text tells which step failed, and in the plain function
 * so does a marker written through a pointer after each stage. A separate test forwards an error
 * from a named object and checks that the object still holds it.
 */
#include "base/try.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "runtime/runtime.hpp"
#include "runtime/task.hpp"

namespace {

struct Wider {
  Wider(std::string t) : text(std::move(t)) {}  // NOLINT: converts implicitly, as error types do
  std::string text;
};

std::expected<int, std::string> parse(int n) {
  if (n < 0) return std::unexpected("negative " + std::to_string(n));
  return n * 2;
}

std::expected<void, std::string> check(int n) {
  if (n == 0) return std::unexpected(std::string("zero"));
  return {};
}

// Doubles twice; the first failure is the answer, in the wider error type.
std::expected<int, Wider> twice(int n, int* reached) {
  QUORVEL_TRY(check(n));
  QUORVEL_TRY_ASSIGN(auto once, parse(n));
  *reached = 1;
  int result = 0;
  // This use assigns to an existing variable, while the one above declares its own; both forms
  // must compile.
  QUORVEL_TRY_ASSIGN(result, parse(once - 100));
  *reached = 2;
  return result;
}

TEST(TryTest, ReturnsTheFirstErrorConvertedAndOtherwiseTheValue) {
  struct Case {
    int input;
    std::expected<int, std::string> want;
    int reached;
  };
  // Input 10 doubles to 20, then 20 - 100 = -80 fails with the marker at 1. Input 60 gives 120,
  // then 20, which doubles to 40 with the marker at 2.
  const Case cases[] = {
      {0, std::unexpected(std::string("zero")), 0},
      {-3, std::unexpected(std::string("negative -3")), 0},
      {10, std::unexpected(std::string("negative -80")), 1},
      {60, 40, 2},
  };
  for (const Case& c : cases) {
    int reached = 0;
    auto got = twice(c.input, &reached);
    EXPECT_EQ(reached, c.reached) << c.input;
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.input;
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().text, c.want.error());
    }
  }
}

// The value types differ, int against void, so only the error can pass through.
std::expected<void, std::string> forward_named(const std::expected<int, std::string>& named) {
  QUORVEL_TRY(named);
  return {};
}

TEST(TryTest, LeavesANamedValueAsItWas) {
  std::expected<int, std::string> named = std::unexpected(std::string("kept"));
  auto got = forward_named(named);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "kept");
  EXPECT_EQ(named.error(), "kept");
}

// The same inside a coroutine, which must co_return.
runtime::Task<std::expected<int, Wider>> twice_later(int n) {
  QUORVEL_CO_TRY(check(n));
  QUORVEL_CO_TRY_ASSIGN(auto once, parse(n));
  QUORVEL_CO_TRY_ASSIGN(auto result, parse(once - 100));
  co_return result;
}

TEST(TryTest, CoroutinesReturnTheFirstErrorTheSameWay) {
  EXPECT_EQ(runtime::block_on(twice_later(0)).error().text, "zero");
  EXPECT_EQ(runtime::block_on(twice_later(10)).error().text, "negative -80");
  EXPECT_EQ(runtime::block_on(twice_later(60)).value(), 40);
}

}  // namespace
