// The compact writer against golden texts: escaping, member order, numbers.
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
      {"a\xFF" "b\xC3", "\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""},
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
  const std::string expected =
      "{\"\":0,\"B\":1,\"a\":2,\"ab\":3,\"b\":4,\"\xC3\xA9\":5}";
  std::unordered_map<std::string, int> hashed{
      {"b", 4}, {"\xC3\xA9", 5}, {"a", 2}, {"", 0}, {"ab", 3}, {"B", 1}};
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
