// Byte streams for receipt tests, written the way the printer manual writes them.
//
//   Bytes expected = INIT + CENTRE + "Duka" + LF + CUT;
//   EXPECT_EQ(readable(actual), readable(expected));
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace escpos::testing {

struct Bytes {
  std::vector<std::uint8_t> data;
  Bytes() = default;
  Bytes(std::initializer_list<std::uint8_t> b) : data(b) {}
  Bytes(std::string_view text) : data(text.begin(), text.end()) {}
  Bytes(const char* text) : Bytes(std::string_view(text)) {}
  Bytes(const std::string& text) : Bytes(std::string_view(text)) {}
  friend Bytes operator+(Bytes a, const Bytes& b) {
    a.data.insert(a.data.end(), b.data.begin(), b.data.end());
    return a;
  }
};

// The commands, copied from the command set rather than from the code under test.
inline const Bytes INIT{0x1B, 0x40};
inline const Bytes CENTRE{0x1B, 0x61, 0x01};
inline const Bytes LEFT{0x1B, 0x61, 0x00};
inline const Bytes BOLD_ON{0x1B, 0x45, 0x01};
inline const Bytes BOLD_OFF{0x1B, 0x45, 0x00};
inline const Bytes LF{0x0A};
inline const Bytes CUT{0x1D, 0x56, 0x00};
inline const Bytes DRAWER{0x1B, 0x70, 0x00, 0x19, 0xFA};

// Printable ASCII as itself, every other byte (and '<') as <XX>, so that a failing comparison
// shows where two streams part.
inline std::string readable(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '<') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    }
  }
  return out;
}
inline std::string readable(const std::vector<std::uint8_t>& bytes) {
  return readable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
inline std::string readable(const Bytes& bytes) { return readable(bytes.data); }

}  // namespace escpos::testing
