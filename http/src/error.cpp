/*
 * Maps the listed error kinds to short fixed phrases; a value matching no case falls past the
 * switch to "unknown". The views point at string literals, so they never dangle.
 */
#include "http/error.hpp"

namespace http {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidMethod: return "invalid method";
    case ErrorKind::kInvalidHeaderName: return "invalid header name";
    case ErrorKind::kInvalidHeaderValue: return "invalid header value";
    case ErrorKind::kInvalidUrl: return "invalid url";
    case ErrorKind::kTransport: return "transport";
    case ErrorKind::kBody: return "body";
    case ErrorKind::kShutdown: return "shutdown";
  }
  return "unknown";
}

}  // namespace http
