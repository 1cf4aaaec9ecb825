/*
 * Checks whether bytes are well-formed UTF-8 and quotes text for SQL. The check walks the bytes
 * once, letting each lead byte decide how many continuation bytes must follow. Both quoting
 * functions share one helper and differ only in the quote character. None of them keeps state, and
 * quoting does not run the check itself.
 */
#include "text.hpp"

#include <cstdint>

namespace ostrel::core {

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); };
  // Includes the bounds test, so a sequence cut off at the end counts as invalid.
  auto continuation = [&](std::size_t at) { return at < n && (byte(at) & 0xC0) == 0x80; };
  while (i < n) {
    const std::uint8_t b = byte(i);
    if (b < 0x80) {
      ++i;
    } else if (b >= 0xC2 && b <= 0xDF) {
      if (!continuation(i + 1)) return false;
      i += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      if (i + 1 >= n) return false;
      const std::uint8_t b1 = byte(i + 1);
      // E0 needs A0..BF (no overlong form), ED needs 80..9F (no surrogate).
      if (b == 0xE0 && (b1 < 0xA0 || b1 > 0xBF)) return false;
      if (b == 0xED && (b1 < 0x80 || b1 > 0x9F)) return false;
      if (!continuation(i + 1) || !continuation(i + 2)) return false;
      i += 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      if (i + 1 >= n) return false;
      const std::uint8_t b1 = byte(i + 1);
      // F0 needs 90..BF (no overlong form), F4 needs 80..8F (nothing above U+10FFFF).
      if (b == 0xF0 && (b1 < 0x90 || b1 > 0xBF)) return false;
      if (b == 0xF4 && (b1 < 0x80 || b1 > 0x8F)) return false;
      if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

namespace {

// Doubles each quote inside the text: with a double quote, a"b becomes "a""b". Empty text gives
// just the two quotes.
std::string quote_with(std::string_view x, char quote) {
  std::string out;
  out.reserve(x.size() + 2);
  out.push_back(quote);
  for (char c : x) {
    if (c == quote) out.push_back(quote);
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string quote_identifier(std::string_view x) { return quote_with(x, '"'); }
std::string quote_string(std::string_view x) { return quote_with(x, '\''); }

}  // namespace ostrel::core
