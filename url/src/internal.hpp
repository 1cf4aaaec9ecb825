// What the URL parser shares with the host parser beyond the public header: the domain mapping, and
// the version of the Unicode data it comes from.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace url::internal {

// The URL Standard's "domain to ASCII" with beStrict false, on a UTF-8 domain: the ASCII form every
// spelling of the name maps to, or a refusal.
std::expected<std::string, Error> domain_to_ascii(std::string_view domain);

// The version of the Unicode data the IDNA mapping comes from, as "major.minor" (the system's
// Unicode library supplies that data, and a name's mapping can change between versions).
std::string idna_unicode_version();

}  // namespace url::internal
