#include "curl_global.hpp"

#include "agent.hpp"

#include <curl/curl.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace http::internal {

std::expected<void, Error> ensure_curl_global() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] {
    result = curl_global_init(CURL_GLOBAL_DEFAULT);
    // OpenSSL registered its clean-up at exit during curl's set-up (if not before); this hook,
    // registered later, runs before it and parks the agents' threads first. on_exit, not atexit:
    // the hook may have to end the process itself, with the status exit was given.
    if (result == CURLE_OK && ::on_exit(park_agents_at_exit, nullptr) != 0) {
      std::fprintf(stderr, "http: could not register the agents' exit hook\n");
      std::abort();
    }
  });
  if (result != CURLE_OK) {
    return std::unexpected(Error(ErrorKind::kShutdown,
                                 std::string("curl_global_init failed: ") + curl_easy_strerror(result),
                                 static_cast<int>(result)));
  }
  return {};
}

}  // namespace http::internal
