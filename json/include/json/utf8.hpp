// Making arbitrary bytes (file names, URL paths, served files) into text that must be UTF-8, and
// writing code points as UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

// Appends the UTF-8 form of `cp`. REQUIRES: `cp` is a Unicode scalar value (at most 0x10FFFF, not a
// surrogate).
inline void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode recommendation, which is what browsers do as well), so
// "\xE2\x82" becomes one U+FFFD and "\xFF\xFF" two.
std::string utf8_lossy(std::string_view bytes);

}  // namespace json
