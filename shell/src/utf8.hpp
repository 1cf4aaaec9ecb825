// Small text helpers shared by the asset server and the URL parser.
#pragma once

#include <string>
#include <string_view>

namespace shell::internal {

// The text with every invalid UTF-8 sequence replaced by U+FFFD, one replacement per maximal invalid
// subpart (the decoding rule browsers use), so "\xE2\x82" becomes one U+FFFD and "\xFF\xFF" two.
std::string utf8_lossy(std::string_view bytes);

// Decodes every "%" followed by two hexadecimal digits into its byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace shell::internal
