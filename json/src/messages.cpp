/*
 * Builds the wording of error messages and holds the string escaper and a strict decimal parser. A
 * message is assembled in two steps: a found_ function describes the offending value, and
 * invalid_type or invalid_value joins that text to what was expected. found_string relies on
 * append_quoted, which uses needs_care to pass over plain text eight bytes at a time. No state is
 * kept between calls.
 */
#include "json/messages.hpp"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "utf8.hpp"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Whether any of the eight bytes of `word` needs a look of its own in a quoted string: a control
// character, '"', '\\' or the start of a multi-byte sequence. Exact per byte: the borrow of one
// byte's test cannot reach the next, because each test runs on bytes below 0x80.
bool needs_care(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const std::uint64_t low = word & ~kHigh;                              // each byte's low seven bits
  // 0x1F + 0x60 gives 0x7F, high bit clear, and 0x20 + 0x60 gives 0x80, high bit set; the xor then
  // turns this round.
  const std::uint64_t control = (low + (0x80 - 0x20) * kOnes) ^ kHigh;  // high bit set where low < 0x20
  // A matching byte becomes 0 and sums to 0x7F. Any other sums to between 0x80 and 0xFE, so
  // nothing carries into the next byte.
  const std::uint64_t quote = (low ^ ('"' * kOnes)) + 0x7F * kOnes;     // high bit clear where low == '"'
  const std::uint64_t slash = (low ^ ('\\' * kOnes)) + 0x7F * kOnes;    // high bit clear where low == '\\'
  // `word` itself contributes the bytes from 0x80 up, whose high bit was masked out of `low`.
  return ((control | ~quote | ~slash | word) & kHigh) != 0;
}

std::string backquoted(std::string_view prefix, std::string_view text) {
  std::string out(prefix);
  out += '`';
  out += text;
  out += '`';
  return out;
}

}  // namespace

// Appends to `out` without clearing it. Bytes that need no change gather in the run from
// plain_from to i, which is copied in one go when an escape or the end is reached. For a"b the run
// "a" is flushed, the escaped quote is written, and "b" goes out with the last flush.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  std::size_t plain_from = 0;
  auto flush = [&] { out.append(text.data() + plain_from, i - plain_from); };
  while (i < text.size()) {
    // Plain text, eight bytes at a time, until a word holds something to look at.
    if (i + 8 <= text.size()) {
      std::uint64_t word;
      // memcpy allows a load from any alignment, and byte order does not matter because the test
      // only asks whether some byte needs care.
      std::memcpy(&word, text.data() + i, sizeof word);
      if (!needs_care(word)) {
        i += 8;
        continue;
      }
    }
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t len = internal::utf8_sequence_length(text, i);
      if (len == 0) {
        // The bad byte is left out of the run and replaced; reading resumes at the very next byte.
        flush();
        out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no UTF-8 sequence
        ++i;
        plain_from = i;
      } else {
        // A valid sequence stays in the plain run and is copied unchanged.
        i += len;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    ++i;
    plain_from = i;
  }
  flush();
  out += '"';
}

std::string found_boolean(bool b) { return backquoted("boolean ", b ? "true" : "false"); }
std::string found_integer(std::uint64_t n) { return backquoted("integer ", std::to_string(n)); }
std::string found_integer(std::int64_t n) { return backquoted("integer ", std::to_string(n)); }
std::string found_float(double x, FloatStyle style) { return backquoted("floating point ", format_float(x, style)); }
std::string found_string(std::string_view text) {
  std::string out = "string ";
  append_quoted(out, text);
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(length);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view field) { return backquoted("missing field ", field); }
std::string duplicate_field(std::string_view field) { return backquoted("duplicate field ", field); }

// The wording depends on how many names are known: none, one, two joined by "or", or a list after
// "one of".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> known) {
  std::string out = backquoted("unknown variant ", name);
  switch (known.size()) {
    case 0: out += ", there are no variants"; return out;
    case 1:
      out += ", expected `";
      out += known[0];
      out += '`';
      return out;
    case 2:
      out += ", expected `";
      out += known[0];
      out += "` or `";
      out += known[1];
      out += '`';
      return out;
    default:
      out += ", expected one of ";
      for (std::size_t i = 0; i < known.size(); ++i) {
        if (i > 0) out += ", ";
        out += '`';
        out += known[i];
        out += '`';
      }
      return out;
  }
}

std::string struct_expected(std::string_view record) {
  std::string out = "struct ";
  out += record;
  return out;
}

std::string struct_with_elements(std::string_view record, std::size_t fields) {
  std::string out = struct_expected(record);
  out += " with ";
  out += std::to_string(fields);
  out += fields == 1 ? " element" : " elements";
  return out;
}

// Takes an optional sign and then digits only, so blanks, a point or a lone sign fail. Leading
// zeros are accepted.
Result<std::int64_t> parse_decimal_int64(std::string_view text) {
  if (text.empty()) return fail("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return fail("invalid digit found in string");
  }
  // Accumulate towards the sign's side, so that -9223372036854775808 needs no special case.
  std::int64_t value = 0;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    int digit = c - '0';
    if (negative) {
      // Tested before multiplying, because signed overflow is undefined. Division truncates
      // towards zero, so after -922337203685477580 the digit 8 passes, while 9 gives the bound
      // -922337203685477579 and fails.
      if (value < (kMin + digit) / 10) return fail("number too small to fit in target type");
      value = value * 10 - digit;
    } else {
      // The same test upwards: after 922337203685477580 the digit 7 still fits and 8 does not.
      if (value > (kMax - digit) / 10) return fail("number too large to fit in target type");
      value = value * 10 + digit;
    }
  }
  return value;
}

}  // namespace json
