// Glob patterns, as the permission table uses them for window and webview labels and the URL opener
// for its allow-list.
//
//   "*"      any run of characters, "/" included, the empty run too
//   "?"      exactly one character
//   "[abc]"  one of the listed characters; "a-z" is a range; "[!...]" or "[^...]" negates; a "]"
//            right after the opening "[" (or "[!") is a member, not the end
//   anything else stands for itself; case counts
//
// Characters are Unicode code points of UTF-8 text; a byte that is not part of a valid sequence is a
// character of its own.
//
//   auto glob = shell::Glob::parse("main");
//   if (glob && glob->matches(label)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class Glob {
 public:
  // Fails on an unterminated "[" class, with a text naming the pattern.
  static std::expected<Glob, std::string> parse(std::string_view pattern);

  bool matches(std::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges;
  };

  bool token_accepts(const Token& token, char32_t c) const;

  std::string pattern_;
  std::vector<Token> tokens_;
};

// Parses and matches in one step; a pattern that does not parse matches nothing.
bool glob_matches(std::string_view pattern, std::string_view text);

}  // namespace shell
