#include "curl_global.hpp"

#include <curl/curl.h>

#include <mutex>
#include <string>

namespace http::internal {

std::expected<void, Error> ensure_curl_global() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) {
    return std::unexpected(Error(ErrorKind::kShutdown,
                                 std::string("curl_global_init failed: ") + curl_easy_strerror(result),
                                 static_cast<int>(result)));
  }
  return {};
}

}  // namespace http::internal
