/*
 * Checks shell::Glob, which parses a pattern and then matches it against a whole text. A table of
 * pattern, text and expected answer runs through one parameterized test, where each pattern has to
 * parse first. A second test covers patterns that parse refuses and what glob_matches makes of
 * them.
 */
#include "shell/glob.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string_view>

#include "test_names.hpp"

namespace {

struct GlobCase {
  std::string_view pattern;
  std::string_view text;
  bool matches;
  friend void PrintTo(const GlobCase& c, std::ostream* os) {
    *os << '`' << shell_test::printable(c.pattern) << "` on `" << shell_test::printable(c.text) << '`';
  }
};

class GlobMatch : public testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, MatchesAsGlobs) {
  const GlobCase& c = GetParam();
  const auto glob = shell::Glob::parse(c.pattern);
  ASSERT_TRUE(glob.has_value()) << glob.error();
  EXPECT_EQ(glob->matches(c.text), c.matches) << "pattern `" << c.pattern << "` text `" << c.text << "`";
}

// "a*b*c" matches "aXbYbZc" because the second star can run over YbZ, and fails on "aXbYbZ", which
// has no c at the end. "*x*x*x*" needs three x, so "xax" fails. "?" takes the two bytes C3 A9 as
// one character.
INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatch,
    testing::Values(
        // Window labels: exact unless the pattern says otherwise; case counts.
        GlobCase{"main", "main", true}, GlobCase{"main", "Main", false}, GlobCase{"main", "main2", false},
        GlobCase{"main", "mai", false}, GlobCase{"main", "", false}, GlobCase{"", "", true},
        GlobCase{"main-*", "main-", true}, GlobCase{"main-*", "main-till", true}, GlobCase{"*", "", true},
        // "*" takes "/" too, and the empty run.
        GlobCase{"https://*", "https://a.example/x/y?z#w", true}, GlobCase{"https://*", "https://", true},
        GlobCase{"https://*", "http://a.example", false}, GlobCase{"https://*", "HTTPS://a.example", false},
        GlobCase{"mailto:*", "mailto:shop@example.com", true}, GlobCase{"mailto:*", "file:///etc/passwd", false},
        GlobCase{"a*b*c", "abc", true}, GlobCase{"a*b*c", "aXbYbZc", true}, GlobCase{"a*b*c", "aXbYbZ", false},
        GlobCase{"a**b", "ab", true}, GlobCase{"*x*x*x*", "xax", false}, GlobCase{"*x*x*x*", "axbxcx", true},
        // One character, classes, negation, a literal "]" and "-".
        GlobCase{"ma?n", "main", true}, GlobCase{"ma?n", "man", false}, GlobCase{"?", "\xC3\xA9", true},
        GlobCase{"[mw]ain", "wain", true}, GlobCase{"[mw]ain", "rain", false}, GlobCase{"[a-c]x", "bx", true},
        GlobCase{"[a-c]x", "dx", false}, GlobCase{"[!a-c]x", "dx", true}, GlobCase{"[!a-c]x", "ax", false},
        GlobCase{"[^a]", "b", true}, GlobCase{"[]]", "]", true}, GlobCase{"[a-]", "-", true},
        GlobCase{"[[]", "[", true}, GlobCase{"[\xC3\xA9]", "\xC3\xA9", true},
        // Bytes outside UTF-8 are characters of their own.
        GlobCase{"?", "\xFF", true}, GlobCase{"??", "\xFF", false}));

// A "]" straight after "[" is a literal member, so "[]" is still open at its end, just as "[abc"
// is. "[z-a]" is closed, but its range runs backward.
TEST(GlobParse, RefusesUnterminatedAndBackwardClasses) {
  for (std::string_view pattern : {"[abc", "main[", "[!", "[]", "[z-a]"}) {
    const auto glob = shell::Glob::parse(pattern);
    EXPECT_FALSE(glob.has_value()) << pattern;
  }
  EXPECT_EQ(shell::Glob::parse("[abc").error(), "unterminated character class in glob pattern `[abc`");
  // A pattern that does not parse matches nothing, not even a text equal to itself.
  EXPECT_FALSE(shell::glob_matches("[abc", "[abc"));
}

}  // namespace
