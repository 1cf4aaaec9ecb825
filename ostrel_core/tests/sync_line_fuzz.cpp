// Feeds arbitrary bytes to the text sync-line reader. Nothing may crash or trip a sanitizer; a
// failure must carry its text, and a decoded line must report the size it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/line_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = ostrel::core::read_text_line(text);
  if (line) {
    if (line->size != size) std::abort();
  } else if (line.error().display().find("invalid text line") == std::string_view::npos) {
    std::abort();
  }
  return 0;
}
