// UTF-8 checks shared by the reader and the writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json::internal {

// The length of the well-formed UTF-8 sequence that starts at text[at], or the length of its
// maximal ill-formed subpart as a negative number (at least one byte): a stray continuation byte,
// an overlong form, a surrogate, a code point above U+10FFFF or a sequence cut short.
inline int utf8_sequence(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  int length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    const std::size_t k = at + static_cast<std::size_t>(i);
    if (k >= text.size()) return -i;
    const unsigned char c = byte(k);
    const bool ok = i == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return -i;
  }
  return length;
}

// The length of the well-formed UTF-8 sequence that starts at text[i] (a byte >= 0x80), or 0 when
// none starts there.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const int n = utf8_sequence(text, i);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

}  // namespace json::internal
