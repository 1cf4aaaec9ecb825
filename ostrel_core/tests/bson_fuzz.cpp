// Feeds arbitrary bytes to the BSON reader as one line's document, walking every element, and to
// the binary sync-line reader. Nothing may crash, recurse without bound or trip a sanitizer; a
// failure's offset lies within the line, and a line that decodes has the payload's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bson/parser.hpp"
#include "sync/binary_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bson = ostrel::core::bson;
  std::span<const std::uint8_t> line(data, size);
  auto doc = bson::Parser::open_line(line);
  bson::Status walked = doc ? doc->skip_rest() : bson::Status(std::unexpected(doc.error()));
  if (!walked) {
    const auto& e = walked.error();
    if (e.text.empty() || !e.offset || *e.offset > size) std::abort();
  }
  auto decoded = ostrel::core::read_binary_line(line);
  // Elements after the first are never decoded, so a line may decode where the walk failed.
  if (decoded) {
    if (decoded->size != size) std::abort();
  } else if (decoded.error().display().empty()) {
    std::abort();
  }
  return 0;
}
