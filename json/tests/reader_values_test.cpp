// What the reader hands out for well-formed input: number classes and texts, decoded strings and
// whether they were escaped, raw values byte for byte, and a reader that stops inside a larger
// document.
#include <cmath>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

using Kind = json::Number::Kind;

TEST(ReaderNumbers, ClassByWrittenFormAndTextAsWritten) {
  struct Case {
    std::string_view text;
    Kind kind;
    std::string described;
  };
  // Underflow is no error: 1e-400 reads as zero and -1e-400 keeps its sign. 4.9e-324 is described
  // as `5e-324` because both spellings name the same smallest double.
  const Case cases[] = {
      {"0", Kind::kUnsigned, "integer `0`"},
      {"100", Kind::kUnsigned, "integer `100`"},
      {"18446744073709551615", Kind::kUnsigned, "integer `18446744073709551615`"},
      {"-1", Kind::kNegative, "integer `-1`"},
      {"-9223372036854775808", Kind::kNegative, "integer `-9223372036854775808`"},
      // Past both 64-bit ranges, and -0, the number is a float.
      {"18446744073709551616", Kind::kFloat, "floating point `1.8446744073709552e19`"},
      {"-9223372036854775809", Kind::kFloat, "floating point `-9.223372036854776e18`"},
      {"-0", Kind::kFloat, "floating point `-0.0`"},
      {"100.0", Kind::kFloat, "floating point `100.0`"},
      {"1e3", Kind::kFloat, "floating point `1000.0`"},
      {"1E+3", Kind::kFloat, "floating point `1000.0`"},
      {"12.5e-1", Kind::kFloat, "floating point `1.25`"},
      {"0.00001", Kind::kFloat, "floating point `0.00001`"},
      {"0.000001", Kind::kFloat, "floating point `1e-6`"},
      {"9999999999999998.0", Kind::kFloat, "floating point `9999999999999998.0`"},
      {"1e16", Kind::kFloat, "floating point `1e16`"},
      {"-0.0", Kind::kFloat, "floating point `-0.0`"},
      {"1e-400", Kind::kFloat, "floating point `0.0`"},
      {"-1e-400", Kind::kFloat, "floating point `-0.0`"},
      {"1.7976931348623157e308", Kind::kFloat, "floating point `1.7976931348623157e308`"},
      {"4.9e-324", Kind::kFloat, "floating point `5e-324`"},
  };
  for (const Case& c : cases) {
    // The brackets put a byte right after the number, so the test also shows that the read stops
    // before "]" and leaves it for next_element.
    std::string doc = std::string("[") + std::string(c.text) + "]";
    json::Reader r(doc);
    ASSERT_TRUE(r.begin_array());
    // The star takes the answer out of the result: true means an element follows, false means the
    // array has been closed.
    ASSERT_TRUE(*r.next_element());
    auto n = r.read_number("a number");
    ASSERT_TRUE(n) << c.text << ": " << n.error().display();
    EXPECT_EQ(n->value.kind(), c.kind) << c.text;
    EXPECT_EQ(n->text, c.text);
    EXPECT_EQ(json::describe(n->value), c.described);
    EXPECT_EQ(*r.next_element(), false);
    EXPECT_TRUE(r.finish());
  }
}

// A float is the wrong type for an integer read even when it is whole, as 5.0 is, while an integer
// outside the target range is a wrong value. The column is that of the number's last byte, so
// 65536 at the start of the text fails at column 5.
TEST(ReaderNumbers, IntegerReadsRefuseFloatsAndOutOfRange) {
  struct Case {
    std::string_view text;
    std::string u16;  // what read_int<uint16_t> gives
    std::string i64;
  };
  const Case cases[] = {
      {"65535", "65535", "65535"},
      {"65536", "invalid value: integer `65536`, expected uint16_t at line 1 column 5", "65536"},
      {"-1", "invalid value: integer `-1`, expected uint16_t at line 1 column 2", "-1"},
      {"9100.5", "invalid type: floating point `9100.5`, expected uint16_t at line 1 column 6",
       "invalid type: floating point `9100.5`, expected int64_t at line 1 column 6"},
      {"5.0", "invalid type: floating point `5.0`, expected uint16_t at line 1 column 3",
       "invalid type: floating point `5.0`, expected int64_t at line 1 column 3"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected uint16_t at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected int64_t at line 1 column 19"},
      {"true", "invalid type: boolean `true`, expected uint16_t at line 1 column 4",
       "invalid type: boolean `true`, expected int64_t at line 1 column 4"},
  };
  // A generic lambda, because the two reads return results of different integer types. It turns
  // success and failure alike into text, so one table column covers both.
  auto show = [](auto result) { return result ? std::to_string(*result) : result.error().display(); };
  for (const Case& c : cases) {
    // Each read consumes its text, so each target type starts with a fresh reader.
    json::Reader a(c.text);
    EXPECT_EQ(show(a.read_int<std::uint16_t>()), c.u16) << c.text;
    json::Reader b(c.text);
    EXPECT_EQ(show(b.read_int<std::int64_t>()), c.i64) << c.text;
  }
  json::Reader index("-3");
  EXPECT_EQ(index.read_index().error().display(), "invalid value: integer `-3`, expected size_t at line 1 column 2");
  // The strictness goes one way only: a double read accepts a number written as an integer.
  json::Reader any("7");
  EXPECT_EQ(*any.read_double(), 7.0);
}

TEST(ReaderStrings, EscapesAreDecodedAndReported) {
  struct Case {
    std::string_view json;
    std::string text;
    bool escaped;
  };
  const Case cases[] = {
      {R"("plain")", "plain", false},
      {R"("")", "", false},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80", false},
      {R"("a\"b\\c\/d")", "a\"b\\c/d", true},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t", true},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC", true},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!", true},
      {R"("nul\u0000byte")", std::string("nul\0byte", 8), true},
      {"\"\xE2\x82\xAC\\n\xE2\x82\xAC\"", "\xE2\x82\xAC\n\xE2\x82\xAC", true},
  };
  for (const Case& c : cases) {
    json::Reader r(c.json);
    auto s = r.read_string_token();
    ASSERT_TRUE(s) << c.json << ": " << s.error().display();
    EXPECT_EQ(s->text, c.text) << c.json;
    EXPECT_EQ(s->escaped, c.escaped) << c.json;
    EXPECT_TRUE(r.finish());
  }
}

// A key keeps its text while the member's value is read, even a string value with escapes.
TEST(ReaderStrings, KeysAndValuesDoNotShareTheirBuffers) {
  // Both strings hold an escape, so both have to be decoded rather than taken straight from the
  // input.
  json::Reader r(R"({"k\u0065y":"v\u0061lue"})");
  ASSERT_TRUE(r.begin_object("a map"));
  auto key = r.next_key();
  // Two checks: the first that the read succeeded, the second that a key was found and not the end
  // of the object.
  ASSERT_TRUE(key && *key);
  // The token is copied here but compared only after the value has been read, which is when an
  // overwritten key text would show.
  json::StringToken k = **key;
  auto value = r.read_string_token();
  ASSERT_TRUE(value);
  EXPECT_EQ(k.text, "key");
  EXPECT_TRUE(k.escaped);
  EXPECT_EQ(value->text, "value");
  EXPECT_FALSE(*r.next_key());
  EXPECT_TRUE(r.finish());
}

TEST(ReaderRaw, ValuesComeBackByteForByte) {
  // The values hold what a parse and rewrite would change: blanks, member order, a duplicate key,
  // escapes and the spelling -0.50e+01. The capture must keep them all.
  const std::string_view values[] = {
      "null",
      "true",
      "-0.50e+01",
      R"("a\u0041\"\n")",
      R"([ 1 , [ ] ,{"b" : 2,"a":1, "a":3 } ])",
      R"({"z":[true,false,null],"\u00e9":"\ud83d\ude00","n":-1.5E-7})",
      "\"caf\xC3\xA9\"",
  };
  for (std::string_view value : values) {
    // Inside a record member, surrounded by blanks that are not part of the value.
    std::string doc = std::string("{\"x\" :\t") + std::string(value) + " \n, \"y\":[ " + std::string(value) + " ]}";
    // One pass captures the value twice, first as a member with the default nesting mode and then
    // as an array element with levels counted. These values are shallow, so both modes must give
    // the same text.
    json::Reader r(doc);
    ASSERT_TRUE(r.begin_object("a map"));
    ASSERT_TRUE(*r.next_key());
    auto raw = r.read_raw();
    ASSERT_TRUE(raw) << raw.error().display();
    EXPECT_EQ(*raw, value);
    ASSERT_TRUE(*r.next_key());
    ASSERT_TRUE(r.begin_array());
    ASSERT_TRUE(*r.next_element());
    auto counted = r.read_raw(json::Nesting::kCounted);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, value);
    EXPECT_FALSE(*r.next_element());
    EXPECT_FALSE(*r.next_key());
    EXPECT_TRUE(r.finish());

    // And the raw text is a document of its own that reads to the same value.
    auto whole = json::parse_value(doc);
    ASSERT_TRUE(whole);
    auto again = json::parse_value(*raw);
    ASSERT_TRUE(again);
    // Compared as values and not as text: for the row with two "a" members both sides keep only
    // the last one, 3.
    EXPECT_EQ(*whole->object().find("x"), *again);
  }
}

TEST(ReaderRaw, CountedCaptureStopsAtTheLimitAndUncountedDoesNot) {
  // With the outer bracket in column 1, the 127 inner ones fill columns 2 to 128. The counted read
  // therefore fails exactly at the bracket that opens level 128, which shows that 127 levels are
  // the most it takes.
  std::string deep = std::string(127, '[') + std::string(127, ']');
  std::string doc = "[" + deep + "]";  // the outer array makes the 128th level
  json::Reader counted(doc);
  ASSERT_TRUE(counted.begin_array());
  ASSERT_TRUE(*counted.next_element());
  EXPECT_EQ(counted.read_raw(json::Nesting::kCounted).error().display(),
            "recursion limit exceeded at line 1 column 128");
  json::Reader uncounted(doc);
  ASSERT_TRUE(uncounted.begin_array());
  ASSERT_TRUE(*uncounted.next_element());
  // The same text passes in the default mode, which does not apply the limit to a raw capture.
  auto raw = uncounted.read_raw();
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, deep);
}

// A record read in place leaves the reader after its value, inside the enclosing document, with
// the nesting of that document counted.
TEST(ReaderInPlace, StopsAfterTheValueAndCountsEnclosingLevels) {
  json::Reader r(R"({"schema":{"a":1},"after":[2]})");
  ASSERT_TRUE(r.begin_object("a map"));
  ASSERT_EQ((*r.next_key())->text, "schema");
  // Takes the colon and the whole object, leaving the reader at the comma before "after".
  auto schema = json::read_value(r);
  ASSERT_TRUE(schema);
  EXPECT_EQ(json::to_json(*schema), R"({"a":1})");
  ASSERT_EQ((*r.next_key())->text, "after");
  // The brace is byte 0, "schema" with its quotes takes 1 to 8, the colon 9, the object 10 to 16,
  // the comma 17 and "after" 18 to 24, so the next byte is 25.
  EXPECT_EQ(r.offset(), 25u);  // before the colon, which the value read takes
  auto after = r.read_raw();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, "[2]");
  EXPECT_FALSE(*r.next_key());
  EXPECT_TRUE(r.finish());

  // The 128 opening brackets are split by who reads them: the loop enters 100 and read_value meets
  // the other 28. Those 28 would pass if counting began anew, so the error at column 128 shows
  // that the levels already open count too.
  std::string doc = std::string(100, '[') + std::string(28, '[') + std::string(128, ']');
  json::Reader nested(doc);
  for (int i = 0; i < 100; ++i) {
    // begin_array only enters the array; next_element must follow to reach the inner one.
    ASSERT_TRUE(nested.begin_array());
    ASSERT_TRUE(*nested.next_element());
  }
  EXPECT_EQ(json::read_value(nested).error().display(), "recursion limit exceeded at line 1 column 128");
}

TEST(ReaderPeek, KindsAndNullsWithoutConsumingOtherValues) {
  json::Reader r(R"([null, 1, "s", true, [], {}])");
  ASSERT_TRUE(r.begin_array());
  const json::ValueKind kinds[] = {json::ValueKind::kNull, json::ValueKind::kNumber, json::ValueKind::kString,
                                   json::ValueKind::kBool, json::ValueKind::kArray,  json::ValueKind::kObject};
  for (json::ValueKind kind : kinds) {
    ASSERT_TRUE(*r.next_element());
    // Peeking leaves the value in place, so skip_null still finds it.
    EXPECT_EQ(*r.peek(), kind);
    // Consumes the value only when it is null and then gives true. Otherwise it gives false, which
    // is no error, and the value is still there.
    auto null = r.skip_null();
    ASSERT_TRUE(null);
    EXPECT_EQ(*null, kind == json::ValueKind::kNull);
    if (!*null) {
      // A value that was not null has to be taken here before next_element can move on.
      ASSERT_TRUE(r.skip());
    }
  }
  EXPECT_FALSE(*r.next_element());
  EXPECT_TRUE(r.finish());
}

}  // namespace
