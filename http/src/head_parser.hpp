// Builds a ResponseHead from the header lines curl hands to CURLOPT_HEADERFUNCTION.
//
// curl passes every line it receives, each with its line ending: the status line and headers of any
// interim 1xx response, the final response's block, the blank line closing each block, and after the
// body the trailers of a chunked response. The parser keeps the final block only and says when it is
// complete; whatever comes after that (trailers) is the caller's to ignore.

#pragma once

#include <string_view>

#include "http/response_head.hpp"

namespace http::internal {

class HeadParser {
 public:
  // Feeds one line. Returns true when this line completed the final head; take() then yields it.
  bool feed(std::string_view line);
  // REQUIRES: feed() returned true. `head_request` says whether the request was a HEAD, whose
  // response never has a body whatever its headers say.
  ResponseHead take(bool head_request);

 private:
  ResponseHead head_;
  bool in_block_ = false;
};

}  // namespace http::internal
