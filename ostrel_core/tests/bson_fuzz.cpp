// Feeds arbitrary bytes to the BSON reader as one line's document, walking every element. Nothing
// may crash, recurse without bound or trip a sanitizer; a failure's offset lies within the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "bson/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bson = ostrel::core::bson;
  std::span<const std::uint8_t> line(data, size);
  auto doc = bson::Parser::open_line(line);
  bson::Status walked = doc ? doc->skip_rest() : bson::Status(std::unexpected(doc.error()));
  if (!walked) {
    const auto& e = walked.error();
    if (e.text.empty() || !e.offset || *e.offset > size) std::abort();
  }
  return 0;
}
