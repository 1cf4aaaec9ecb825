/*
 * Turns a version of three dot-separated numbers into a SemVer and back, refusing text that strays
 * from that form.
 */
#include <charconv>

#include "shell/context.hpp"

namespace shell {

std::string SemVer::to_string() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer version;
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  const char* cursor = text.data();
  const char* end = text.data() + text.size();
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (cursor == end || *cursor != '.') return std::unexpected("invalid version: " + std::string(text));
      ++cursor;
    }
    // No sign, no leading zero except for "0" itself.
    if (cursor == end || *cursor < '0' || *cursor > '9' || (*cursor == '0' && cursor + 1 != end && cursor[1] != '.')) {
      return std::unexpected("invalid version: " + std::string(text));
    }
    // from_chars stops at the first non-digit and reports a value too large for 64 bits, so
    // overflow is refused rather than wrapped.
    auto [next, error] = std::from_chars(cursor, end, *parts[i]);
    if (error != std::errc()) return std::unexpected("invalid version: " + std::string(text));
    cursor = next;
  }
  // Text left after the third number is an error, so "1.2.3-rc" fails here.
  if (cursor != end) return std::unexpected("invalid version: " + std::string(text));
  return version;
}

}  // namespace shell
