// libcurl's process-wide set-up.
//
// curl_global_init is not thread-safe and must run before any other curl call; every path into curl
// in this module (URL parsing on a caller's thread, the agent's handles) calls ensure_curl_global()
// first. It is never undone: curl_global_cleanup at exit would race with any library still using curl.
// It also registers the agents' exit hook (agent.hpp).

#pragma once

#include <expected>

#include "http/error.hpp"

namespace http::internal {

// REQUIRES: nothing; safe from any thread. The first call does the work.
std::expected<void, Error> ensure_curl_global();

}  // namespace http::internal
