// What the URL parser shares with the host parser and the URL pattern code: percent-encoding and
// host parsing, with which the pattern code canonicalises its literals.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace shell::internal {

// The percent-encode sets of the URL Standard.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_encode_set(unsigned char c, EncodeSet set);
std::string percent_encode(std::string_view text, EncodeSet set);

// The host parser (host.cpp): IPv6 literals in brackets; for non-special schemes an opaque host;
// for special schemes percent-decoding, domain to ASCII (UTS #46 processing with the URL
// Standard's options), the forbidden-code-point check and IPv4 numbers.
// REQUIRES: `input` is not empty when `special`.
std::expected<std::string, std::string> parse_host(std::string_view input, bool special);

// The URL Standard's "domain to ASCII" with beStrict false, on a UTF-8 domain: the ASCII form every
// spelling of the name maps to, or a refusal.
std::expected<std::string, std::string> domain_to_ascii(std::string_view domain);

// The version of the Unicode data the IDNA mapping comes from, as "major.minor" (the system's
// Unicode library supplies that data, and a name's mapping can change between versions).
std::string idna_unicode_version();

// The runs of `text` between `separator`s, empty ones included; one run when there is none.
std::vector<std::string_view> split(std::string_view text, char separator);

}  // namespace shell::internal
