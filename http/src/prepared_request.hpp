// A validated request in the shape the curl agent consumes.
//
// prepare() runs on the caller's thread, so a refused request never reaches the agent and nothing
// about it is sent. What comes out is owned data only: the agent thread keeps it alive for as long as
// curl holds pointers into it (the header lines and the body are not copied by curl).

#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "http/error.hpp"
#include "http/request.hpp"

namespace http::internal {

struct PreparedRequest {
  std::string method;
  std::string url;
  std::string scheme;     // "http" or "https", lower case
  bool loopback = false;  // the host is this machine's loopback: never through a proxy
  // Lines for CURLOPT_HTTPHEADER: the caller's headers, one per distinct name, then the lines that
  // stop curl from adding headers the caller did not ask for.
  std::vector<std::string> header_lines;
  std::optional<Bytes> body;
};

std::expected<PreparedRequest, Error> prepare(Request request);

// The caller's headers with a repeated name (compared case-insensitively) kept only at its last
// occurrence; the survivors keep their relative order.
Headers last_of_each_name(const Headers& headers);

}  // namespace http::internal
