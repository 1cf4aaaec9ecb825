// Feeds arbitrary bytes to the reader: as a generic value, and through the record readers of the test
// fixtures (schema, sync line). Nothing may crash or trip a sanitizer, and whatever reads as a value
// must write back as text that reads to the same value and writes identically again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fixture_records.hpp"
#include "json/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = json::parse_value(text)) {
    std::string written = json::to_json(*value);
    auto again = json::parse_value(written);
    if (!again) std::abort();  // the writer produced text its own reader refuses
    if (json::to_json(*again) != written) std::abort();
  } else if (value.error().display().empty()) {
    std::abort();  // every failure carries a message
  }

  (void)json::read_document(text, fixture::read_schema);
  (void)json::read_document(text, fixture::read_line);
  return 0;
}
