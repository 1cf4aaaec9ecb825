/*
 * Builds a response head from header lines fed one at a time, and looks headers up by name without
 * regard to ASCII case. feed() starts a new head at each status line, gathers headers until the
 * blank line and returns true if that block was the final one. take() then moves the head out and
 * derives its content type and body length. Both work on head_, so another status line fed before
 * take() would discard the finished head.
 */
#include "head_parser.hpp"

#include <charconv>
#include <string>
#include <utility>

namespace http {
namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Removes one LF, then one CR before it, so "\r\n" and a bare "\n" both become the empty line that
// ends a block in feed().
std::string_view strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// "HTTP/1.1 200 OK" -> 200; 0 when the line carries no three-digit code.
std::uint16_t status_of(std::string_view status_line) {
  const auto space = status_line.find(' ');
  if (space == std::string_view::npos) return 0;
  std::string_view rest = status_line.substr(space + 1);
  if (rest.size() < 3) return 0;
  unsigned value = 0;
  // For "20x", from_chars stops after two digits, so end falls short of the third character and
  // the result is 0.
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + 3, value);
  if (ec != std::errc() || end != rest.data() + 3) return 0;
  return static_cast<std::uint16_t>(value);
}

bool is_visible_ascii(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// A Content-Length value: digits, or a comma-separated list of equal digit strings (what a
// header merged by an intermediary looks like). Anything else declares nothing.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  std::optional<std::uint64_t> result;
  // "5, 5" gives 5. "5, 6", the empty item after the comma in "5,", and a number too large for 64
  // bits all give nullopt.
  while (true) {
    const auto comma = value.find(',');
    std::string_view item = trim_blanks(value.substr(0, comma));
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), n);
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) return std::nullopt;
    if (result && *result != n) return std::nullopt;
    result = n;
    if (comma == std::string_view::npos) return result;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

// Returns the first match, or null if there is none. The pointer leads into headers, so it holds
// only while that list lives unchanged.
const std::string* ResponseHead::find(std::string_view name) const {
  for (const Header& header : headers) {
    if (equals_ignoring_case(header.name, name)) return &header.value;
  }
  return nullptr;
}

namespace internal {

bool HeadParser::feed(std::string_view raw) {
  const std::string_view line = strip_line_end(raw);
  if (line.starts_with("HTTP/")) {
    head_ = ResponseHead{};
    head_.status = status_of(line);
    in_block_ = true;
    return false;
  }
  if (!in_block_) return false;
  if (line.empty()) {
    in_block_ = false;
    // An interim response (100 Continue, 103 Early Hints) is followed by the real one. 101 ends the
    // exchange as HTTP, so it is final.
    const bool interim = head_.status >= 100 && head_.status < 200 && head_.status != 101;
    // A status line without a readable code left status at 0, which counts as final.
    return !interim;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An obsolete folded continuation of the previous value.
    if (!head_.headers.empty()) {
      std::string& value = head_.headers.back().value;
      const std::string_view more = trim_blanks(line);
      // The fold becomes a single space: "a" continued by "  b" gives "a b". If either side is
      // empty, no space is added.
      if (!value.empty() && !more.empty()) value += ' ';
      value += more;
    }
    return false;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  head_.headers.push_back(Header{std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  return false;
}

ResponseHead HeadParser::take(bool head_request) {
  ResponseHead head = std::move(head_);
  head_ = ResponseHead{};

  // The first Content-Type decides: if its value is refused, content_type stays unset and no later
  // one is tried.
  for (const Header& header : head.headers) {
    if (equals_ignoring_case(header.name, "content-type")) {
      if (is_visible_ascii(header.value)) head.content_type = header.value;
      break;
    }
  }

  // No body follows these, so the length is 0 even when a HEAD answer declares Content-Length:
  // 500.
  const bool empty_by_rule =
      head_request || (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
  if (empty_by_rule) {
    head.content_length = 0;
    return head;
  }
  bool chunked_or_coded = false;
  std::optional<std::uint64_t> declared;
  bool conflicting = false;
  for (const Header& header : head.headers) {
    if (equals_ignoring_case(header.name, "transfer-encoding")) chunked_or_coded = true;
    if (equals_ignoring_case(header.name, "content-length")) {
      auto n = parse_length(header.value);
      if (!n || (declared && *declared != *n)) conflicting = true;
      // A malformed value empties declared, but conflicting stays set, so a valid value after it
      // can't bring the length back.
      declared = n;
    }
  }
  // Transfer-Encoding overrides any Content-Length, since the body is then framed by its coding.
  // An unset content_length means the length isn't known in advance.
  if (!chunked_or_coded && !conflicting) head.content_length = declared;
  return head;
}

}  // namespace internal
}  // namespace http
