// Making arbitrary bytes (file names, URL paths, served files) into text that must be UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace json {

// `bytes` with every ill-formed UTF-8 sequence replaced by U+FFFD, one replacement per maximal
// ill-formed subpart (the Unicode recommendation, which is what browsers do as well), so
// "\xE2\x82" becomes one U+FFFD and "\xFF\xFF" two.
std::string utf8_lossy(std::string_view bytes);

}  // namespace json
