// The head of an HTTP response: what is known once the status line and the header block are in.
//
// Any status is a response: a 401 or a 500 arrives here like a 200, and only a failure to get a head
// at all (no connection, broken TLS, a garbled status line, the peer hanging up) is an error.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/request.hpp"

namespace http {

struct ResponseHead {
  std::uint16_t status = 0;
  // In the order received, names as the server spelled them, values without surrounding blanks.
  // Interim 1xx responses and trailers are not included.
  Headers headers{};
  // The value of the first Content-Type header, present only when every byte of it is visible ASCII
  // (0x20 to 0x7E) or tab.
  std::optional<std::string> content_type{};
  // The body's exact length when the response declares it: Content-Length without Transfer-Encoding,
  // or 0 when the body is empty by rule (a HEAD request, 1xx, 204, 304). Absent for a chunked body or
  // one that runs until the connection closes.
  std::optional<std::uint64_t> content_length{};

  // The value of the first header of that name (compared case-insensitively), or nullptr.
  const std::string* find(std::string_view name) const;
};

}  // namespace http
