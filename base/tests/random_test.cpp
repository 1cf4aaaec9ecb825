#include "base/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

TEST(RandomTest, FillsEveryByteAndDiffersBetweenCalls) {
  // Large enough that one short read of the generator would leave a tail of zeros.
  std::vector<unsigned char> a(1 << 16, 0), b(1 << 16, 0);
  ASSERT_TRUE(base::fill_random(a));
  ASSERT_TRUE(base::fill_random(b));
  EXPECT_NE(a, b);
  const auto zeros_in_tail = std::count(a.end() - 64, a.end(), 0);
  EXPECT_LT(zeros_in_tail, 8);  // a byte is 0 one time in 256

  std::array<unsigned char, 0> none{};
  EXPECT_TRUE(base::fill_random(none));
}

}  // namespace
