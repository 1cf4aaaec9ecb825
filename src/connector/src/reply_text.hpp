// Reading the back end's replies: the text of a refused request's body, and the token reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "json/error.hpp"

namespace quorvel::connector {

// The body as text, decoded by the charset that `content_type` declares: ISO-8859-1 (also spelled
// latin1 or iso8859-1) byte for byte, anything else or nothing as UTF-8. Bytes that are not UTF-8
// become U+FFFD, so the text can go into an error message and the page's JSON.
std::string reply_text(const http::Bytes& body, const std::optional<std::string>& content_type);

// The token of the back end's credentials reply: one JSON value, blanks around it, that is either an
// object with the string member `token` exactly once (other members skipped) or an array holding only
// that string. The error is the reader's, with its position.
json::Result<std::string> read_token_response(std::string_view body);

}  // namespace quorvel::connector
