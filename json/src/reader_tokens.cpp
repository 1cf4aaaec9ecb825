// Strings and numbers of the reader.
#include <array>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "base/try.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "reader_syntax.hpp"
#include "utf8.hpp"

namespace json {
namespace {

// Bytes that stand for themselves inside a string: printable ASCII but the quote and backslash.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  // Bytes from 0x80 up stay false, so they leave the fast path and have their UTF-8 checked; 0x7F
  // counts as plain.
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives 0 to 15, or -1 for a byte that is no hex digit, which hex_escape must test for before it
// casts to unsigned.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number that std::from_chars found out of range is too large, rather than too small
// to be told from zero. Judged by the decimal place of its first significant digit, which is
// hundreds of places away from zero in either case.
bool overflows(std::string_view text) {
  // The text has passed the grammar of lex_number, so it is not empty and a digit follows the sign
  // and the exponent mark; the unchecked indexing here rests on that.
  std::size_t i = text[0] == '-' ? 1 : 0;
  const std::size_t int_start = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  // For "123.4" place becomes 3, for "0.5" it stays 0 and for "0.001" it is -2. With the exponent
  // added, "1e400" gives 1 + 400 = 401, too large, while "0.001e-400" gives -402, too small.
  std::int64_t place = 0;
  if (i - int_start > 1 || text[int_start] != '0') {
    place = static_cast<std::int64_t>(i - int_start);
  } else if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] == '0'; ++i) --place;
  }
  std::int64_t exponent = 0;
  std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) {
    i = e + 1;
    bool negative = text[i] == '-';
    if (text[i] == '+' || text[i] == '-') ++i;
    for (; i < text.size(); ++i) {
      // Growth stops once the exponent has reached 2^40, so a long run of digits can't overflow
      // the integer.
      if (exponent < (std::int64_t{1} << 40)) exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  return place + exponent > 0;
}

}  // namespace

// Takes exactly four hex digits, the first one weighing most: "00e9" gives 0xE9. A digit is
// checked before pos_ moves, so pos_ still points at a bad one when syntax_here is called.
Result<std::uint32_t> Reader::hex_escape() {
  std::uint32_t value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ == text_.size()) return syntax(Syntax::kEofString);
    int h = hex_value(text_[pos_]);
    if (h < 0) return syntax_here(Syntax::kInvalidEscape);
    value = value * 16 + static_cast<std::uint32_t>(h);
    ++pos_;
  }
  return value;
}

// At the byte after a backslash.
Status Reader::decode_escape(std::string* scratch) {
  if (pos_ == text_.size()) return syntax(Syntax::kEofString);
  char c = text_[pos_];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return syntax_here(Syntax::kInvalidEscape);
  }
  ++pos_;
  if (plain != 0) {
    if (scratch) *scratch += plain;
    return {};
  }
  auto unit = hex_escape();
  if (!unit) return std::unexpected<Error>(std::move(unit).error());
  std::uint32_t code_point = *unit;
  if (code_point >= 0xDC00 && code_point <= 0xDFFF) return syntax(Syntax::kInvalidCodePoint);
  if (code_point >= 0xD800 && code_point <= 0xDBFF) {
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char want : {'\\', 'u'}) {
      if (pos_ == text_.size()) return syntax(Syntax::kEofString);
      if (text_[pos_] != want) return syntax_here(Syntax::kUnexpectedEndOfHexEscape);
      ++pos_;
    }
    auto trail = hex_escape();
    if (!trail) return std::unexpected<Error>(std::move(trail).error());
    if (*trail < 0xDC00 || *trail > 0xDFFF) return syntax(Syntax::kLoneLeadingSurrogate);
    code_point = 0x10000 + ((code_point - 0xD800) << 10) + (*trail - 0xDC00);
  }
  if (scratch) append_utf8(*scratch, code_point);
  return {};
}

// Works in two stages. The first looks for the closing quote and, if it meets no backslash,
// returns a view of the input. The second starts at the first backslash and builds the decoded
// text in scratch. With a null scratch the string is checked in full, but an escaped one comes
// back with empty text.
Result<StringToken> Reader::lex_string(std::string* scratch) {
  assert(text_[pos_] == '"');
  ++pos_;
  const std::size_t start = pos_;
  // Most strings hold no escape: their text is a view of the input.
  while (pos_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (kPlainStringByte[c]) {
      ++pos_;
      continue;
    }
    if (c == '"') {
      StringToken token{text_.substr(start, pos_ - start), false};
      ++pos_;
      return token;
    }
    if (c == '\\') break;
    if (c < 0x20) return syntax_here(Syntax::kControlCharacter);
    std::size_t len = internal::utf8_sequence_length(text_, pos_);
    if (len == 0) return syntax_here(Syntax::kInvalidCodePoint);
    pos_ += len;
  }
  if (pos_ == text_.size()) return syntax(Syntax::kEofString);

  // What precedes the backslash is copied first: for "ab\nc" scratch starts as "ab", then gets the
  // line feed and the run "c". The assignment drops the previous contents, so an earlier token
  // that views scratch must be used or copied before this point.
  if (scratch) scratch->assign(text_.data() + start, pos_ - start);
  while (true) {
    if (pos_ == text_.size()) return syntax(Syntax::kEofString);
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return StringToken{scratch ? std::string_view(*scratch) : std::string_view(), true};
    }
    if (c == '\\') {
      ++pos_;
      QUORVEL_TRY(decode_escape(scratch));
      continue;
    }
    if (kPlainStringByte[c]) {  // a run of plain bytes is copied at once
      const std::size_t run = pos_;
      do {
        ++pos_;
      } while (pos_ < text_.size() && kPlainStringByte[static_cast<unsigned char>(text_[pos_])]);
      if (scratch) scratch->append(text_.data() + run, pos_ - run);
      continue;
    }
    if (c < 0x20) return syntax_here(Syntax::kControlCharacter);
    std::size_t len = internal::utf8_sequence_length(text_, pos_);
    if (len == 0) return syntax_here(Syntax::kInvalidCodePoint);
    if (scratch) scratch->append(text_.data() + pos_, len);
    pos_ += len;
  }
}

// Checks the grammar by hand, then picks the representation: an integer where the value fits in 64
// bits, a double otherwise. Without compute the grammar is still checked, but the token holds a
// default Number and no range error is raised. pos_ must be at an existing byte, and ends after
// the last one of the number.
Result<NumberToken> Reader::lex_number(bool compute) {
  const std::size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
  }
  std::uint64_t magnitude = 0;
  bool too_long = false;
  char first = text_[pos_];
  if (first == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return syntax_here(Syntax::kInvalidNumber);
  } else if (is_digit(first)) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // Tests before multiplying, so magnitude can't wrap. At 1844674407370955161 a next digit 5
      // still fits and gives the maximum, 18446744073709551615, while a 6 sets too_long. The flag
      // is not cleared again, and magnitude goes unused once it is set.
      if (magnitude > (kMax - digit) / 10) too_long = true;
      else magnitude = magnitude * 10 + digit;
      ++pos_;
    }
  } else {
    return syntax_here(Syntax::kInvalidNumber);
  }

  bool is_float = false;
  // At least one digit must follow a point or an exponent mark: "1." at the end of input is
  // kEofValue, "1.x" is kInvalidNumber.
  auto digits = [&]() -> Status {
    if (pos_ == text_.size()) return syntax(Syntax::kEofValue);
    if (!is_digit(text_[pos_])) return syntax_here(Syntax::kInvalidNumber);
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    return {};
  };
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    QUORVEL_TRY(digits());
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    QUORVEL_TRY(digits());
  }

  std::string_view text = text_.substr(start, pos_ - start);
  if (!compute) return NumberToken{Number(), text};
  if (!is_float && !too_long) {
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (!negative) return NumberToken{Number::unsigned_integer(magnitude), text};
    // An integer has no negative zero, so "-0" becomes a double to keep its sign.
    if (magnitude == 0) return NumberToken{Number::floating(-0.0), text};
    if (magnitude < kMinMagnitude) {
      return NumberToken{Number::signed_integer(-static_cast<std::int64_t>(magnitude)), text};
    }
    // 2^63 has no positive std::int64_t to negate, so the minimum is given directly. Anything
    // further below falls through to the double.
    if (magnitude == kMinMagnitude) {
      return NumberToken{Number::signed_integer(std::numeric_limits<std::int64_t>::min()), text};
    }
  }
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  assert(end == text.data() + text.size());
  (void)end;
  // from_chars leaves value unchanged when out of range, so the result is set here: "1e400" is an
  // error, "-1e-400" becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    if (overflows(text)) return syntax(Syntax::kNumberOutOfRange);
    value = negative ? -0.0 : 0.0;
  }
  return NumberToken{Number::floating(value), text};
}

}  // namespace json
