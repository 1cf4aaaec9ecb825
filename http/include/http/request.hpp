// What a caller asks the HTTP client to send.
//
// A request is plain data: a method, an absolute http or https URL, the headers in the order given
// and, when there is one, a body. Nothing is added on the caller's behalf: the wire carries the
// caller's headers plus only what HTTP/1.1 cannot do without (Host, and Content-Length when there is
// a body). In particular no Expect, no Content-Type, no Accept and no User-Agent appear unless the
// caller set them.
//
//   http::Request request("POST", "https://sync.example/write-checkpoint",
//                         {{"Content-Type", "application/json"}},
//                         http::Bytes(text.begin(), text.end()));
//   if (auto checked = http::validate(request); !checked) return checked.error();
//   auto response = co_await client.send(std::move(request));
//
// Client::send validates every request itself; validate() is here for callers that want to refuse a
// request before they hand it over.

#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/error.hpp"

namespace http {

using Bytes = std::vector<std::uint8_t>;

// Request and Header have constructors on purpose. g++ 12 miscompiles an aggregate temporary inside
// a co_await expression (it is destroyed twice), and `co_await client.send({.method = ...})` is
// exactly what a caller would write; with constructors that spelling does not compile, and
// `co_await client.send(http::Request("GET", url))` is safe.
struct Header {
  Header() = default;
  Header(std::string header_name, std::string header_value)
      : name(std::move(header_name)), value(std::move(header_value)) {}

  std::string name;
  // Any bytes but the controls below 0x20 (tab excepted) and 0x7F; bytes from 0x80 up go out as they
  // are, without any re-encoding.
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

using Headers = std::vector<Header>;

struct Request {
  Request() = default;
  Request(std::string request_method, std::string request_url, Headers request_headers = {},
          std::optional<Bytes> request_body = std::nullopt)
      : method(std::move(request_method)),
        url(std::move(request_url)),
        headers(std::move(request_headers)),
        body(std::move(request_body)) {}

  // Case-sensitive: "get" is sent as "get". The standard names and any other HTTP token.
  std::string method;
  std::string url;
  // Names compare case-insensitively; a name given twice sends only its last value.
  Headers headers;
  // Absent: no body and no Content-Length. Present, even empty: sent with its Content-Length.
  std::optional<Bytes> body;
};

// True when `text` is a non-empty HTTP token (RFC 9110 tchar: letters, digits and
// ! # $ % & ' * + - . ^ _ ` | ~).
bool is_token(std::string_view text);

// True when `value` may be sent as a header value: no byte below 0x20 other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);

// The checks Client::send makes before anything goes on the wire: the method and each header name
// must be tokens (kInvalidMethod, kInvalidHeaderName), each header value must pass
// is_valid_header_value (kInvalidHeaderValue), and the URL must parse as an absolute http or https
// URL (kInvalidUrl).
std::expected<void, Error> validate(const Request& request);

}  // namespace http
