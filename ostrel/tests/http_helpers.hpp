// What the HTTP client's and the stream's tests share: a client that ignores the machine's proxy
// settings, and bytes from text.

#pragma once

#include <memory>
#include <string_view>

#include "http/request.hpp"
#include "ostrel/http_client.hpp"

namespace ostrel::client::testing {

// Whatever the environment of the test run says about proxies.
inline std::shared_ptr<HttpClient> direct_client() { return make_http_client({.proxy = http::ProxySettings{}}); }

inline http::Bytes bytes(std::string_view text) { return http::Bytes(text.begin(), text.end()); }

}  // namespace ostrel::client::testing
