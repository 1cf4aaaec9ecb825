// The URL is read as a browser reads it (url/url.hpp), but the connector hands the text itself, with
// its paths appended, to the HTTP client, whose own reader differs on the edges of the grammar: a
// backslash, white space or a control character, a second "@", a host in percent-encoding or an
// IPv4 address in a short or hexadecimal form. A loopback host that only one of the two readers sees
// could send the token in the clear to another machine. So an http URL passes only when its
// authority, as written, is nothing but the canonical loopback host and an optional port: then both
// readers agree on where the request goes. https needs no such care; its peer proves its name.
#include "sync_url.hpp"

#include <cstddef>

#include "ostrel/error.hpp"
#include "url/url.hpp"

namespace quorvel::connector {
namespace {

constexpr std::string_view kOnlyHttps = "only https URLs are accepted (http on a loopback host)";

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

bool plain_text(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f || c == '\\') return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[i]) != prefix[i]) return false;
  }
  return true;
}

// The authority of "http://{authority}/...", as written, is `host` (in any letter case) with an
// optional ":port".
bool authority_is_host(std::string_view text, std::string_view host) {
  constexpr std::string_view kScheme = "http://";
  if (!starts_with_ignoring_case(text, kScheme)) return false;
  std::string_view authority = text.substr(kScheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.size() < host.size() || !starts_with_ignoring_case(authority, host)) return false;
  std::string_view rest = authority.substr(host.size());
  if (rest.empty()) return true;
  // The parser has read the port already; here it only has to be digits.
  return rest.front() == ':' && rest.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

bool accepted(std::string_view text) {
  if (!plain_text(text)) return false;
  std::expected<url::Url, url::Error> parsed = url::parse_url(text);
  if (!parsed || !parsed->host) return false;
  if (parsed->scheme == "https") return starts_with_ignoring_case(text, "https://");
  if (parsed->scheme != "http" || !is_loopback(*parsed->host)) return false;
  return parsed->username.empty() && parsed->password.empty() && authority_is_host(text, *parsed->host);
}

}  // namespace

std::expected<void, std::string> check_sync_url(std::string_view argument, std::string_view text) {
  if (accepted(text)) return {};
  const ostrel::client::OstrelError refusal(
      ostrel::client::ArgumentError{std::string(argument) + ": " + std::string(kOnlyHttps)});
  return std::unexpected(refusal.display());
}

}  // namespace quorvel::connector
