/*
 * Decodes an invocation text into a Frame and encodes the outcome that goes back. read_frame stops
 * at the first error, and parse_frame turns it into one prefixed message, so a caller gets a
 * complete Frame or none.
 */
#include "frame.hpp"

#include <utility>

#include "base/try.hpp"
#include "json/reader.hpp"

namespace shell::internal {

namespace {

json::Status read_frame(json::Reader& reader, Frame& frame) {
  QUORVEL_TRY(reader.begin_array());
  // The order here decides which element fills which field, so it must follow the wire order.
  std::string* texts[] = {&frame.key, &frame.tag, &frame.command};
  for (std::string* text : texts) {
    auto more = reader.next_element();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return reader.fail("too few elements");
    QUORVEL_TRY(reader.read(*text));
  }
  auto more = reader.next_element();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return reader.fail("too few elements");
  // Taken as raw text, so the arguments are not turned into a value here.
  auto args = reader.read_raw();
  if (!args) return std::unexpected(std::move(args).error());
  frame.args = std::string(*args);
  QUORVEL_TRY(reader.end_array());
  return reader.finish();
}

}  // namespace

std::expected<Frame, std::string> parse_frame(std::string_view text) {
  Frame frame;
  json::Reader reader(text);
  if (auto read = read_frame(reader, frame); !read) {
    // The reader's messages describe the syntax and the kinds found, never the text of a value
    // beyond the three names, which are ours.
    return std::unexpected("malformed invocation: " + read.error().display());
  }
  return frame;
}

std::string encode_outcome(const Reply::Outcome& outcome) {
  std::string wire;
  wire.reserve(outcome.json.size() + 1);
  // With the JSON text [2], success is sent as 1[2] and failure as 0[2].
  wire.push_back(outcome.ok ? '1' : '0');
  wire += outcome.json;
  return wire;
}

std::string encode_outcome(Reply::Outcome&& outcome) {
  std::string wire = std::move(outcome.json);
  wire.insert(wire.begin(), outcome.ok ? '1' : '0');
  return wire;
}

}  // namespace shell::internal
