#include "utf8_fault.hpp"

#include <cstdint>
#include <cstring>

namespace bridge {

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const std::size_t size = bytes.size();
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const auto continuation = [](std::uint8_t c) { return c >= 0x80 && c <= 0xBF; };
  std::size_t i = 0;
  while (i < size) {
    // Cells are mostly ASCII: eight bytes at a time while no byte has its top bit set.
    if (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080u) == 0) {
        i += 8;
        continue;
      }
    }
    const std::uint8_t lead = at(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong below U+0800
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong below U+10000
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return Utf8Fault{i, 1};
    }
    // A sequence that is right so far but runs past the end is incomplete, not invalid: the bytes
    // that are there could still begin a character.
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= size) return Utf8Fault{i, std::nullopt};
      const std::uint8_t c = at(i + k);
      const bool ok = k == 1 ? (c >= low && c <= high) : continuation(c);
      if (!ok) return Utf8Fault{i, k};
    }
    i += length;
  }
  return std::nullopt;
}

std::string utf8_fault_text(const Utf8Fault& fault) {
  if (!fault.invalid_length) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(*fault.invalid_length) + " bytes from index " +
         std::to_string(fault.valid_up_to);
}

}  // namespace bridge
