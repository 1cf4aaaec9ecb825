// The URL parser's percent-encoding and host parsing, with which the URL pattern code canonicalises its
// literals.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace shell::internal {

// The percent-encode sets of the URL Standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

// The host parser: IPv6 literals in brackets, opaque hosts for non-special schemes, and for special
// schemes percent-decoding, lower-casing, the forbidden-character check and IPv4 numbers.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special);

}  // namespace shell::internal
