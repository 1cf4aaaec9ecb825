// The text of a refused reply's body, by the charset the reply declares.
#include "reply_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::connector {
namespace {

// Calls reply_text directly, with no server, so that malformed bytes and unusual Content-Type
// spellings can be tried one by one.
TEST(ReplyTextTest, DecodedByTheDeclaredCharsetWithInvalidBytesReplaced) {
  struct Case {
    std::optional<std::string> content_type;
    std::string bytes;
    std::string text;
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // A truncated sequence such as E2 82 becomes one replacement character, while two stray FF bytes
  // become two. Under ISO-8859-1 each byte is a character, so E9 turns into C3 A9. The parameter
  // name must match whole: xcharset does not count, and E9 is then invalid UTF-8.
  const std::vector<Case> cases = {
      {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"text/plain; charset=utf-8",
       "a\xFF"
       "b",
       "a" + replacement + "b"},
      {std::nullopt, "\xE2\x82", replacement},
      {std::nullopt, "\xFF\xFF", replacement + replacement},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=\"iso-8859-1\"", "\xFF", "\xC3\xBF"},
      {"text/html; q=1; CHARSET = Latin1 ",
       "\xA3"
       "5",
       "\xC2\xA3"
       "5"},
      {"text/plain; charset=windows-1252", "\x80", replacement},  // read as UTF-8
      {"text/plain; xcharset=latin1", "\xE9", replacement},
      {std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const http::Bytes body(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(reply_text(body, c.content_type), c.text) << c.content_type.value_or("(none)") << " " << c.bytes;
  }
}

}  // namespace
}  // namespace quorvel::connector
