/*
 * Copies well-formed UTF-8 unchanged and writes one U+FFFD for each ill-formed subpart, so the
 * output is well-formed whatever the input.
 */
#include "json/utf8.hpp"

#include "utf8.hpp"

namespace json {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int n = internal::utf8_sequence(bytes, at);
    if (n > 0) {
      out.append(bytes.substr(at, static_cast<std::size_t>(n)));
      at += static_cast<std::size_t>(n);
    } else {
      out.append("\xEF\xBF\xBD");
      // n is at most -1 here, so the loop always advances.
      at += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

}  // namespace json
