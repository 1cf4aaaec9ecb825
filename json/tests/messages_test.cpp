// The texts every reader shares: float styles, found-value descriptions, variant lists and the
// decimal integer parse.
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

// Both styles agree while the number stays in the middle range and part only where the shortest
// style turns to an exponent. The rows sit on both edges: 1e-5 is still "0.00001" but 9.99e-6 is
// not written out, and 9999999999999998.0 keeps its digits where 1e16 does not. The plain style
// writes every zero at any size.
TEST(FloatFormat, BothStylesGolden) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double x;
    // Serves three times: as the expected text, as the input of the read-back check, and as the
    // label of a failing row.
    std::string shortest;
    std::string plain;
  };
  // The long rows build their zeros by count. For -1.2345e-300 the first significant digit is the
  // 300th decimal, so 299 zeros precede "12345"; the largest double has 309 digits, 17 significant
  // ones and 292 zeros.
  const Case cases[] = {
      {0.0, "0.0", "0.0"},
      {-0.0, "-0.0", "-0.0"},
      {1.0, "1.0", "1.0"},
      {600.0, "600.0", "600.0"},
      {-2.5, "-2.5", "-2.5"},
      {0.1, "0.1", "0.1"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e-5, "0.00001", "0.00001"},
      {9.99e-6, "9.99e-6", "0.00000999"},
      {1.5e-7, "1.5e-7", "0.00000015"},
      {123456.789, "123456.789", "123456.789"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998.0"},
      {1e16, "1e16", "10000000000000000.0"},
      {1.5e21, "1.5e21", "1500000000000000000000.0"},
      {-1.2345e-300, "-1.2345e-300", "-0." + std::string(299, '0') + "12345"},
      {1e300, "1e300", "1" + std::string(300, '0') + ".0"},
      {5e-324, "5e-324", "0." + std::string(323, '0') + "5"},
      {1.7976931348623157e308, "1.7976931348623157e308", "17976931348623157" + std::string(292, '0') + ".0"},
      {kInf, "inf", "inf"},
      {-kInf, "-inf", "-inf"},
      {std::nan(""), "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json::format_float(c.x, json::FloatStyle::kShortest), c.shortest) << c.shortest;
    EXPECT_EQ(json::format_float(c.x, json::FloatStyle::kPlain), c.plain) << c.shortest;
    // The shortest text reads back to the same double.
    if (std::isfinite(c.x)) {
      // from_chars leaves this 0 alone when it can't parse, so a bad text for a nonzero row fails
      // the comparison. Zeros of either sign compare equal, so the sign of -0.0 is held only by
      // the text checks above.
      double back = 0;
      std::from_chars(c.shortest.data(), c.shortest.data() + c.shortest.size(), back);
      EXPECT_EQ(back, c.x) << c.shortest;
    }
  }
  EXPECT_EQ(json::found_float(600.0, json::FloatStyle::kPlain), "floating point `600.0`");
  // Without a style argument the shortest form is used; the plain one would give
  // `10000000000000000.0`.
  EXPECT_EQ(json::found_float(1e16), "floating point `1e16`");
}

TEST(FoundValues, DescriptionsOfEachKind) {
  EXPECT_EQ(json::found_boolean(false), "boolean `false`");
  // The largest unsigned 64-bit value has no signed counterpart, so the argument types are spelled
  // out to cover both signednesses.
  EXPECT_EQ(json::found_integer(std::uint64_t{18446744073709551615u}), "integer `18446744073709551615`");
  EXPECT_EQ(json::found_integer(std::int64_t{-5}), "integer `-5`");
  // The quote, the backslash, the newline and byte 0x01 are escaped, while 0x7F and the two bytes
  // of the accented letter pass through unchanged.
  EXPECT_EQ(json::found_string("a\"b\\c\n\x01\x7f\xC3\xA9"), "string \"a\\\"b\\\\c\\n\\u0001\x7f\xC3\xA9\"");
  EXPECT_EQ(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant),
            "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(json::invalid_value(json::found_integer(std::uint64_t{65536}), "uint16_t"),
            "invalid value: integer `65536`, expected uint16_t");
  EXPECT_EQ(json::invalid_length(2, json::struct_with_elements("ReceiptLineInput", 4)),
            "invalid length 2, expected struct ReceiptLineInput with 4 elements");
  // A count of 1 takes the singular "element"; the 4 above takes the plural.
  EXPECT_EQ(json::struct_with_elements("CheckpointPartiallyComplete", 1),
            "struct CheckpointPartiallyComplete with 1 element");
  EXPECT_EQ(json::missing_field("bucket"), "missing field `bucket`");
  EXPECT_EQ(json::duplicate_field("buckets"), "duplicate field `buckets`");
}

TEST(FoundValues, UnknownVariantListsTheKnownNames) {
  // The wording depends on how many names there are: four give "one of" and a comma list, two are
  // joined by "or", one stands alone, and an empty list gets its own sentence.
  constexpr std::string_view kFour[] = {"CLEAR", "MOVE", "PUT", "REMOVE"};
  constexpr std::string_view kTwo[] = {"default", "sub"};
  constexpr std::string_view kOne[] = {"only"};
  EXPECT_EQ(json::unknown_variant("put", kFour),
            "unknown variant `put`, expected one of `CLEAR`, `MOVE`, `PUT`, `REMOVE`");
  EXPECT_EQ(json::unknown_variant("other", kTwo), "unknown variant `other`, expected `default` or `sub`");
  EXPECT_EQ(json::unknown_variant("x", kOne), "unknown variant `x`, expected `only`");
  EXPECT_EQ(json::unknown_variant("x", {}), "unknown variant `x`, there are no variants");
  // The match is the position in the list, so "sub" in {"default", "sub"} gives 1.
  EXPECT_EQ(*json::match_variant("sub", kTwo), 1u);
}

TEST(DecimalInt64, StandardParseAndItsTexts) {
  struct Case {
    std::string_view text;
    std::string result;
  };
  // A sign without digits is an invalid digit, while empty text has its own message. In the last
  // row twenty nines overflow before the "x" is reached, so the range error wins over the bad
  // character.
  const Case cases[] = {
      {"5", "5"},
      {"+12", "12"},
      {"0012", "12"},
      {"-5", "-5"},
      {"-0", "0"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"5 ", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
      {"1e3", "invalid digit found in string"},
      {"--1", "invalid digit found in string"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
      {"99999999999999999999x", "number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    auto v = json::parse_decimal_int64(c.text);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().display(), c.result) << '"' << c.text << '"';
    if (!v) {
      // The parser gets a bare text and not a place in a document, so its errors carry no
      // position.
      EXPECT_FALSE(v.error().position().has_value());
    }
  }
}

}  // namespace
