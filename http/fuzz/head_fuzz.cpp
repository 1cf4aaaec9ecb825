// Feeds arbitrary bytes to the reader of the response head, as the header lines curl hands over
// (each with its line ending). The first byte says whether the request was a HEAD.
//
// What must hold for the final head, once a line completes it: it is no interim response; its
// Content-Type is the first such header's value, and only when that is visible ASCII; its length is
// 0 when the body is empty by rule, otherwise present only without Transfer-Encoding and then what
// every Content-Length says; and the head written out again as lines reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "head_parser.hpp"
#include "http/response_head.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool visible_ascii(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

// The value of a digit string, nothing past 64 bits.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Whether a Content-Length value declares `length`: digits, or a list of equal digit strings.
bool declares(std::string_view value, std::uint64_t length) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    std::string_view item =
        value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (digits_value(item) != length) return false;
    if (comma == std::string_view::npos) return true;
    start = comma + 1;
  }
}

void check(const http::ResponseHead& head, bool head_request) {
  require(head.status <= 999);
  require(head.status < 100 || head.status >= 200 || head.status == 101);
  const std::string* content_type = head.find("content-type");
  if (head.content_type) {
    require(content_type != nullptr && *content_type == *head.content_type && visible_ascii(*head.content_type));
  } else {
    require(content_type == nullptr || !visible_ascii(*content_type));
  }
  const bool empty_by_rule =
      head_request || (head.status >= 100 && head.status < 200) || head.status == 204 || head.status == 304;
  if (empty_by_rule) {
    require(head.content_length == 0u);
    return;
  }
  if (!head.content_length) return;
  bool any = false;
  for (const http::Header& header : head.headers) {
    require(!same_name(header.name, "transfer-encoding"));
    if (same_name(header.name, "content-length")) {
      any = true;
      require(declares(header.value, *head.content_length));
    }
  }
  require(any);
}

std::vector<std::string> lines_of(const http::ResponseHead& head) {
  std::string status = std::to_string(head.status);
  status.insert(0, 3 - status.size(), '0');
  std::vector<std::string> lines = {"HTTP/1.1 " + status + " Reason\r\n"};
  for (const http::Header& header : head.headers) lines.push_back(header.name + ": " + header.value + "\r\n");
  lines.emplace_back("\r\n");
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool head_request = (data[0] & 1) != 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  http::internal::HeadParser parser;
  while (!rest.empty()) {
    const std::size_t feed = rest.find('\n');
    const std::size_t length = feed == std::string_view::npos ? rest.size() : feed + 1;
    const std::string_view line = rest.substr(0, length);
    rest.remove_prefix(length);
    if (!parser.feed(line)) continue;
    const http::ResponseHead head = parser.take(head_request);
    check(head, head_request);

    http::internal::HeadParser again;
    const std::vector<std::string> lines = lines_of(head);
    for (std::size_t i = 0; i < lines.size(); ++i) require(again.feed(lines[i]) == (i + 1 == lines.size()));
    const http::ResponseHead reread = again.take(head_request);
    require(reread.status == head.status && reread.content_type == head.content_type &&
            reread.content_length == head.content_length && reread.headers.size() == head.headers.size());
    for (std::size_t i = 0; i < head.headers.size(); ++i) {
      require(reread.headers[i].name == head.headers[i].name && reread.headers[i].value == head.headers[i].value);
    }
  }
  return 0;
}
