// Feeds arbitrary bytes to the URL reader: alone, and relative to a base read from the same input
// (the first byte is the base's length). The endpoints the page hands the sync commands and the
// shell's allow-lists are read with it.
//
// What must hold: a URL that reads serialises to a text that reads to the same components and
// serialises the same again (what is checked is then what is used); a failure names its reason;
// a URL's host reads as a host of its scheme to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url/url.hpp"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool same(const url::Url& a, const url::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

void check(const std::expected<url::Url, url::Error>& parsed) {
  if (!parsed) {
    require(!parsed.error().text.empty());
    return;
  }
  const std::string text = parsed->serialize();
  const auto again = url::parse_url(text);
  require(again.has_value());
  require(same(*again, *parsed));
  require(again->serialize() == text);
  if (parsed->special() && parsed->host && !parsed->host->empty()) {
    const auto host = url::parse_host(*parsed->host, true);
    require(host && *host == *parsed->host);
  }
  if (parsed->port) require(parsed->port != url::default_port(parsed->scheme));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t base_length = std::min<std::size_t>(data[0], rest.size());
  const std::string_view base_text = rest.substr(0, base_length);
  const std::string_view input = rest.substr(base_length);

  check(url::parse_url(rest));
  const auto base = url::parse_url(base_text);
  check(base);
  if (base) check(url::parse_url(input, *base));
  return 0;
}
