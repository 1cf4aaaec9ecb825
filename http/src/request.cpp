// Request validation and the translation of a request into curl's header list.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/try.hpp"
#include "curl_global.hpp"
#include "http/request.hpp"
#include "prepared_request.hpp"

namespace http {
namespace {

bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool only_whitespace(std::string_view value) { return value.find_first_not_of(" \t") == std::string_view::npos; }

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as curl's parser writes it: an IPv4 address in four decimal parts, IPv6 in []
};

std::expected<std::string, Error> url_part(CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(handle, part, &text, 0);
  if (rc != CURLUE_OK) {
    return std::unexpected(Error(ErrorKind::kInvalidUrl, std::string("Invalid URL: ") + curl_url_strerror(rc)));
  }
  std::string result(text);
  curl_free(text);
  return result;
}

// The scheme and host of an absolute http or https URL, or why the URL is refused. curl parses the
// URL again when the transfer starts; parsing it here too means a bad URL fails before the agent
// sees it and that the proxy choice, which depends on the scheme and the host, agrees with what curl
// will do.
std::expected<UrlParts, Error> url_parts(const std::string& url) {
  QUORVEL_TRY(internal::ensure_curl_global());
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) return std::unexpected(Error(ErrorKind::kInvalidUrl, "Out of memory parsing the URL"));
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(Error(ErrorKind::kInvalidUrl, std::string("Invalid URL: ") + curl_url_strerror(rc)));
  }
  QUORVEL_TRY_ASSIGN(std::string scheme, url_part(handle.get(), CURLUPART_SCHEME));
  scheme = lower_ascii(scheme);
  if (scheme != "http" && scheme != "https") {
    return std::unexpected(Error(ErrorKind::kInvalidUrl, "Unsupported URL scheme: " + scheme));
  }
  QUORVEL_TRY_ASSIGN(std::string host, url_part(handle.get(), CURLUPART_HOST));
  return UrlParts{std::move(scheme), std::move(host)};
}

// Whether a host, as curl's URL parser writes it, is this machine's loopback: localhost in any case,
// an address of 127.0.0.0/8 (also IPv4-mapped, [::ffff:127.x.y.z]) or [::1]. The parser has already
// written every IPv4 form (127.1, 0x7f.0.0.1, 2130706433) in four decimal parts and every IPv6 form
// in its shortest one, and dropped a zone. A trailing dot makes another name: curl asks the resolver
// for "localhost." rather than answering it itself.
bool is_loopback_host(std::string_view host) {
  if (lower_ascii(host) == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string address(host.substr(1, host.size() - 2));
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return false;
    // An IPv4-mapped address reaches the IPv4 one.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &v4) != 1) return false;
  return (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

namespace {

// Everything validate() checks but the URL.
std::expected<void, Error> check_method_and_headers(const Request& request) {
  if (!is_token(request.method)) {
    return std::unexpected(Error(ErrorKind::kInvalidMethod, "Invalid HTTP method"));
  }
  for (const Header& header : request.headers) {
    if (!is_token(header.name)) {
      return std::unexpected(Error(ErrorKind::kInvalidHeaderName, "Invalid header name"));
    }
    if (!is_valid_header_value(header.value)) {
      return std::unexpected(Error(ErrorKind::kInvalidHeaderValue, "Invalid header value"));
    }
  }
  return {};
}

}  // namespace

std::expected<void, Error> validate(const Request& request) {
  QUORVEL_TRY(check_method_and_headers(request));
  QUORVEL_TRY(url_parts(request.url));
  return {};
}

namespace internal {

Headers last_of_each_name(const Headers& headers) {
  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < headers.size(); ++i) last[lower_ascii(headers[i].name)] = i;
  Headers kept;
  kept.reserve(last.size());
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (last[lower_ascii(headers[i].name)] == i) kept.push_back(headers[i]);
  }
  return kept;
}

std::expected<PreparedRequest, Error> prepare(Request request) {
  QUORVEL_TRY(check_method_and_headers(request));
  QUORVEL_TRY_ASSIGN(UrlParts parts, url_parts(request.url));

  PreparedRequest prepared;
  prepared.method = std::move(request.method);
  prepared.url = std::move(request.url);
  prepared.scheme = std::move(parts.scheme);
  prepared.loopback = is_loopback_host(parts.host);
  prepared.body = std::move(request.body);

  bool has_expect = false;
  bool has_content_type = false;
  bool has_accept = false;
  for (const Header& header : last_of_each_name(request.headers)) {
    const std::string name = lower_ascii(header.name);
    has_expect |= name == "expect";
    has_content_type |= name == "content-type";
    has_accept |= name == "accept";
    // curl reads "Name:" with nothing after the colon as "remove this header", and "Name;" as
    // "send it empty". A value of only blanks is empty on the wire anyway (receivers strip OWS).
    if (only_whitespace(header.value)) {
      prepared.header_lines.push_back(header.name + ";");
    } else {
      prepared.header_lines.push_back(header.name + ": " + header.value);
    }
  }
  // Left alone, curl adds "Accept: */*" to every request, "Content-Type:
  // application/x-www-form-urlencoded" to one with a body, and "Expect: 100-continue" to a large
  // one. The services we talk to take a body as the bytes and headers we chose; a guessed form type
  // or a stall waiting for 100 Continue would both be wrong. "Name:" removes curl's own header.
  if (!has_expect) prepared.header_lines.emplace_back("Expect:");
  if (!has_content_type) prepared.header_lines.emplace_back("Content-Type:");
  if (!has_accept) prepared.header_lines.emplace_back("Accept:");
  return prepared;
}

}  // namespace internal
}  // namespace http
