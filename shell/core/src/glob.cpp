/*
 * Compiles a pattern into tokens and matches whole texts against them. Pattern and text are split
 * by the same code point reader, so `?` or a class takes one character, not one byte. Syntax
 * errors arise only in Glob::parse; matching cannot fail, it just answers yes or no.
 */
#include "shell/glob.hpp"

#include <cstddef>

namespace shell {
namespace {

// Reads one code point at `pos` and advances past it. A byte that does not start a valid, shortest
// UTF-8 sequence is returned as itself (0x80..0xFF) so that every byte string has a reading.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and break the range
  // tests below.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  int length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  }
  // A byte that cannot lead, or a sequence cut off by the end of the text, advances by one byte
  // only, so reading resumes right after it.
  if (length == 0 || pos + static_cast<std::size_t>(length) > text.size()) {
    ++pos;
    return lead;
  }
  for (int i = 1; i < length; ++i) {
    const unsigned char c = byte(pos + static_cast<std::size_t>(i));
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return lead;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (c & 0x3F);
  }
  // Two-byte forms need no test, as leads from 0xC2 already give at least 0x80.
  const bool overlong = (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
  const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
  if (overlong || surrogate || value > 0x10FFFF) {
    ++pos;
    return lead;
  }
  pos += static_cast<std::size_t>(length);
  return value;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(next_code_point(text, pos));
  return out;
}

}  // namespace

std::expected<Glob, std::string> Glob::parse(std::string_view pattern) {
  Glob glob;
  glob.pattern_ = std::string(pattern);
  const std::vector<char32_t> chars = code_points(pattern);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    if (c == U'*') {
      // Runs of stars mean the same as one; keeping one keeps matching linear.
      if (glob.tokens_.empty() || glob.tokens_.back().kind != Token::Kind::AnyRun) {
        glob.tokens_.push_back(Token{Token::Kind::AnyRun, 0, false, {}});
      }
    } else if (c == U'?') {
      glob.tokens_.push_back(Token{Token::Kind::AnyOne, 0, false, {}});
    } else if (c == U'[') {
      Token token{Token::Kind::Class, 0, false, {}};
      std::size_t j = i + 1;
      if (j < chars.size() && (chars[j] == U'!' || chars[j] == U'^')) {
        token.negated = true;
        ++j;
      }
      // A `]` in first place is a member, so `[]]` matches `]`, while `[]` is unterminated.
      const std::size_t members_start = j;
      bool closed = false;
      while (j < chars.size()) {
        if (chars[j] == U']' && j > members_start) {
          closed = true;
          break;
        }
        char32_t first = chars[j];
        char32_t last = first;
        // A `-` just before the closing bracket is a plain member: `[a-]` accepts `a` and `-`.
        if (j + 2 < chars.size() && chars[j + 1] == U'-' && chars[j + 2] != U']') {
          last = chars[j + 2];
          j += 2;
        }
        if (last < first) {
          return std::unexpected("invalid range in character class of glob pattern `" + glob.pattern_ + "`");
        }
        token.ranges.push_back(Range{first, last});
        ++j;
      }
      if (!closed) return std::unexpected("unterminated character class in glob pattern `" + glob.pattern_ + "`");
      glob.tokens_.push_back(std::move(token));
      // Leaves i on the closing bracket; the loop's increment steps past it.
      i = j;
    } else {
      glob.tokens_.push_back(Token{Token::Kind::Literal, c, false, {}});
    }
  }
  return glob;
}

// Tests a single character; matches handles AnyRun itself before calling this.
bool Glob::token_accepts(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Token::Kind::Literal: return token.literal == c;
    case Token::Kind::AnyOne: return true;
    case Token::Kind::Class: {
      bool member = false;
      for (const Range& range : token.ranges) {
        if (c >= range.first && c <= range.last) {
          member = true;
          break;
        }
      }
      return member != token.negated;
    }
    case Token::Kind::AnyRun: break;
  }
  return false;
}

bool Glob::matches(std::string_view text) const {
  const std::vector<char32_t> chars = code_points(text);
  // The classic two-cursor match: on a mismatch, go back to the last star and let it take one more
  // character. Each star only ever moves forward, so this never backtracks further than that.
  std::size_t t = 0;
  std::size_t p = 0;
  // The token count serves as "no star seen yet", since no token has that index.
  std::size_t star_p = tokens_.size();
  std::size_t star_t = 0;
  while (t < chars.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
      // The star starts out taking nothing. No character is special to it, so it can also run
      // across `/`.
      star_p = p++;
      star_t = t;
    } else if (p < tokens_.size() && token_accepts(tokens_[p], chars[t])) {
      ++p;
      ++t;
    } else if (star_p != tokens_.size()) {
      // For `a*bc` on `abbc`, `c` fails at the second `b`; the star then takes the first `b`, and
      // `bc` matches from index 2.
      p = star_p + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  // Tokens left over other than stars still need a character, so `ab?` does not match `ab`.
  return p == tokens_.size();
}

// An invalid pattern matches nothing, and its error text is dropped. The pattern is parsed anew on
// every call.
bool glob_matches(std::string_view pattern, std::string_view text) {
  const auto glob = Glob::parse(pattern);
  return glob && glob->matches(text);
}

}  // namespace shell
