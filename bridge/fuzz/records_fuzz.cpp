// Feeds arbitrary bytes to the bridge's readers: as the invocation's argument text, and as one JSON
// parameter value. Nothing may crash or trip a sanitizer; every refusal carries the page's frame;
// every command that reads, written back in canonical form, reads back equal and writes the same
// text again; every parameter value that reads writes back as JSON that reads to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/records.hpp"
#include "json/value.hpp"

namespace {

constexpr std::string_view kFrame = "invalid args `command` for command `ostrel`: ";

void check_command(std::string_view text) {
  const auto command = bridge::read_command_args(text);
  if (!command) {
    if (!command.error().starts_with(kFrame) || command.error().size() == kFrame.size()) std::abort();
    return;
  }
  const std::string written = bridge::write_command(*command);
  const auto value = json::parse_value(written);
  if (!value) std::abort();  // the canonical form is not JSON
  const auto again = bridge::read_command(*value);
  if (!again || !(*again == *command)) std::abort();
  if (bridge::write_command(*again) != written) std::abort();
}

void check_value(std::string_view text) {
  const auto value = json::parse_value(text);
  if (!value) return;
  const auto cell = bridge::read_sqlite_value(*value);
  if (!cell) {
    if (cell.error().empty()) std::abort();
    return;
  }
  std::string written;
  bridge::write_sqlite_value(*cell, written);
  const auto back = json::parse_value(written);
  if (!back) std::abort();
  const auto again = bridge::read_sqlite_value(*back);
  if (!again || !(*again == *cell) || again->value.index() != cell->value.index()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_command(text);
  check_value(text);
  return 0;
}
