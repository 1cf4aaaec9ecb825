// Lossy UTF-8: one U+FFFD per maximal ill-formed subpart, everything well-formed kept.
#include "json/utf8.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace json {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalIllFormedSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string_view bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"plain /home/ann", "plain /home/ann"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"caf\xE9", "caf" + r},  // a Latin-1 byte
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\x80\x80", r + r},  // stray continuation bytes, one each
      {"\xC3", r},          // cut off at the end
      {"\xF0\x9F\x98"
       "x",
       r + "x"},                            // a cut four-byte sequence is one subpart
      {"\xC0\xAF", r + r},                  // overlong: C0 never starts a sequence
      {"\xE0\x80\x80", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xEF\xBF\xBD", r},                  // U+FFFD itself is well-formed
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);
}

}  // namespace
}  // namespace json
