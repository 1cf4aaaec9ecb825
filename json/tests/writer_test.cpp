// The compact writer against golden texts: escaping, member order, numbers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include <gtest/gtest.h>

#include "json/json.hpp"

namespace {

TEST(WriterStrings, MinimalEscapingGolden) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
      // Bytes that are no UTF-8 become U+FFFD, so the text stays valid JSON.
      {"a\xFF"
       "b\xC3",
       "\"a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    json::Writer w;
    w.string(c.text);
    EXPECT_EQ(w.str(), c.json);
    auto back = json::parse_value(w.str());
    ASSERT_TRUE(back) << w.str() << ": " << back.error().display();
  }
}

TEST(WriterNumbers, IntegersAndFloatsGolden) {
  json::Writer w;
  w.begin_array()
      .integer(0)
      .integer(-9223372036854775807 - 1)
      .unsigned_integer(18446744073709551615u)
      .floating(3.0)
      .floating(-0.0)
      .floating(0.1)
      .floating(100.0)
      .floating(1e16)
      .floating(1.5e-7)
      .floating(std::numeric_limits<double>::quiet_NaN())
      .floating(std::numeric_limits<double>::infinity())
      .number(json::Number::floating(16.0))
      .number(json::Number::unsigned_integer(16))
      .number(json::Number::signed_integer(-16))
      .end_array();
  EXPECT_EQ(w.str(),
            "[0,-9223372036854775808,18446744073709551615,3.0,-0.0,0.1,100.0,1e16,1.5e-7,null,"
            "null,16.0,16,-16]");
}

// Whole floats below 2^53 have a short way to their text; it must give what the general one gives:
// the integer's digits and ".0", reading back as the same double, and nothing changes past it.
TEST(WriterNumbers, WholeFloatsKeepTheirForm) {
  struct Case {
    double value;
    const char* json;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {-42.0, "-42.0"},
      {1e15, "1000000000000000.0"},
      {9007199254740991.0, "9007199254740991.0"},    // 2^53 - 1
      {9007199254740992.0, "9007199254740992.0"},    // 2^53
      {-9007199254740994.0, "-9007199254740994.0"},  // past it, every other integer
      {1.2345678901234567e19, "1.2345678901234567e19"},
      {123.5, "123.5"},
      {0.5, "0.5"},
  };
  for (const Case& c : cases) {
    json::Writer w;
    w.floating(c.value);
    EXPECT_EQ(w.str(), c.json) << c.value;
  }
  // Every power of two and its neighbours up to 2^53, both signs (2^53 + 1 is no double).
  for (int bits = 0; bits <= 53; ++bits) {
    for (const std::int64_t delta : {-1, 0, 1}) {
      for (const std::int64_t sign : {1, -1}) {
        const std::int64_t n = sign * ((std::int64_t{1} << bits) + delta);
        if (n == 0 || (bits == 53 && delta == 1)) continue;
        json::Writer w;
        w.floating(static_cast<double>(n));
        EXPECT_EQ(w.str(), std::to_string(n) + ".0");
        EXPECT_EQ(std::strtod(w.str().c_str(), nullptr), static_cast<double>(n)) << w.str();
      }
    }
  }
}

// Strings are scanned several bytes at a time until something needs escaping; every byte value is
// treated the same wherever it falls against that stride.
TEST(WriterStrings, EveryByteAtEveryPlace) {
  const auto escaped = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\t': return "\\t";
      case '\n': return "\\n";
      case '\f': return "\\f";
      case '\r': return "\\r";
    }
    if (c < 0x20) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      return u;
    }
    if (c >= 0x80) return "\xEF\xBF\xBD";  // a lone byte of a multi-byte sequence
    return std::string(1, static_cast<char>(c));
  };
  for (int c = 0; c < 256; ++c) {
    for (std::size_t at = 0; at < 18; ++at) {
      const std::string before(at, 'a');
      const std::string after(17 - at, 'z');
      json::Writer w;
      w.string(before + static_cast<char>(c) + after);
      ASSERT_EQ(w.str(), "\"" + before + escaped(static_cast<unsigned char>(c)) + after + "\"")
          << "byte " << c << " at " << at;
    }
  }
}

TEST(WriterOrder, RecordsInFieldOrderMapsInByteOrder) {
  // A record: members as the caller writes them.
  json::Writer record;
  record.begin_object()
      .key("op")
      .string("PUT")
      .key("id")
      .string("1")
      .key("data")
      .begin_object()
      .end_object()
      .key("old")
      .null()
      .key("list")
      .begin_array()
      .begin_array()
      .end_array()
      .integer(1)
      .end_array()
      .end_object();
  EXPECT_EQ(record.str(), R"({"op":"PUT","id":"1","data":{},"old":null,"list":[[],1]})");

  // A map: ascending byte order, whatever order it was built in; upper case before lower case,
  // a prefix before its extensions, non-ASCII after ASCII.
  const std::string expected = "{\"\":0,\"B\":1,\"a\":2,\"ab\":3,\"b\":4,\"\xC3\xA9\":5}";
  std::unordered_map<std::string, int> hashed{{"b", 4}, {"\xC3\xA9", 5}, {"a", 2}, {"", 0}, {"ab", 3}, {"B", 1}};
  json::Writer w;
  json::write_map(w, hashed, [](json::Writer& out, int v) { out.integer(v); });
  EXPECT_EQ(w.str(), expected);

  json::Object object;
  for (const auto& [k, v] : hashed) object.insert_or_assign(k, json::Value(v));
  EXPECT_EQ(json::to_json(json::Value(object)), expected);
}

TEST(WriterValue, ParseThenWriteIsCompactSortedAndStable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {R"( { "b" : [ 1 , 2.50 , -0 ] , "a" : { "y" : null , "x" : true } } )",
       R"({"a":{"x":true,"y":null},"b":[1,2.5,-0.0]})"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
      {R"(["\u0041\u00e9\ud83d\ude00\t"])", "[\"A\xC3\xA9\xF0\x9F\x98\x80\\t\"]"},
      {"1E2", "100.0"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    auto v = json::parse_value(c.in);
    ASSERT_TRUE(v) << c.in;
    std::string written = json::to_json(*v);
    EXPECT_EQ(written, c.out);
    auto again = json::parse_value(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(json::to_json(*again), written);
  }
}

}  // namespace
