// The standard reason phrase of an HTTP status (RFC 9110), for the page's response.statusText;
// "" for a status without one. The client reads no reason phrase off the wire (HTTP/2 has none).
#pragma once

#include <cstdint>
#include <string_view>

namespace shell::internal {

std::string_view reason_phrase(std::uint16_t status);

}  // namespace shell::internal
