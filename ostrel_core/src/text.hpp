// Small text helpers of the extension.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::core {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// x between double quotes with every double quote doubled: an SQL identifier.
std::string quote_identifier(std::string_view x);
// x between single quotes with every single quote doubled: an SQL string literal.
std::string quote_string(std::string_view x);

}  // namespace ostrel::core
