// Percent-decoding, shared by the asset server and the URL parser.
#pragma once

#include <string>
#include <string_view>

namespace shell::internal {

// Decodes every "%" followed by two hexadecimal digits into its byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace shell::internal
