// RFC 7914's last vector: N = 2^20 needs 1 GiB of working memory and several seconds.
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "quorvel/pin.hpp"

namespace quorvel {
namespace {

TEST(Scrypt, MatchesRfc7914LargeVector) {
  const ScryptParams params{1048576, 8, 1};
  auto key = scrypt("pleaseletmein", "SodiumChloride", params, 64, *scrypt_memory(params));
  ASSERT_TRUE(key.has_value());
  std::string hex;
  for (std::uint8_t b : *key) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02x", b);
    hex += digits;
  }
  EXPECT_EQ(
      hex,
      "2101cb9b6a511aaeaddbbe09cf70f881ec568d574a2ffd4dabe5ee9820adaa478e56fd8f4ba5d09ffa1c6d927c40f4c337304049e8a952fbcbf45c6fa77a41a4");
}

}  // namespace
}  // namespace quorvel
