// The streaming sync request: endpoint resolution, the request itself and its response status.
//
// ostrel may not use the shell's URL parser (the layering keeps the sync client below the shell), so
// the resolution of the URL Standard is done here for what an endpoint can be: http and https URLs,
// whose host is checked before anything is sent. Everything else is told apart only as far as the
// errors need: a URL of another scheme is refused, one with an opaque path cannot be a base.
// International host names (and "xn--" labels, which need the same mapping to check) are refused
// rather than mapped, so a host we accept is one the HTTP layer reads exactly as we do.
#include "sync/stream.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"

namespace ostrel::client {
namespace {

constexpr const char* kOnlyHttps = "only https endpoints are accepted (http on a loopback host)";

struct ParseError {
  const char* text;
  const char* debug;
};

OstrelError endpoint_error(ParseError e) { return OstrelError(InvalidOstrelEndpoint{{e.text, e.debug}}); }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Leading and trailing C0 controls and spaces go, and every tab and newline anywhere.
std::string clean_input(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

enum class EncodeSet { kUserinfo, kPath, kQuery };

bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kQuery:  // the special-query set
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}';
    case EncodeSet::kUserinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
             c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
             c == ']' || c == '^' || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal; nullopt when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else if (radix == 10 && is_digit(c)) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > 0xFFFFFFFFull * 256) value = 0xFFFFFFFFull * 256;  // failed below either way
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Whether the host is to be read as an IPv4 address: its last label (a final empty one aside) is a
// number.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::uint32_t, ParseError> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  constexpr ParseError kInvalid{"invalid IPv4 address", "InvalidIpv4Address"};
  if (parts.size() > 4) return std::unexpected(kInvalid);
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = ipv4_number(part);
    if (!n) return std::unexpected(kInvalid);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(kInvalid);
  }
  const std::size_t free_bytes = 5 - numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * free_bytes))) return std::unexpected(kInvalid);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::expected<std::array<std::uint16_t, 8>, ParseError> parse_ipv6(std::string_view in) {
  constexpr ParseError kInvalid{"invalid IPv6 address", "InvalidIpv6Address"};
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::unexpected(kInvalid);
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::unexpected(kInvalid);
    if (at(p) == ':') {
      if (compress) return std::unexpected(kInvalid);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::unexpected(kInvalid);
      p -= length;
      if (piece > 6) return std::unexpected(kInvalid);
      std::size_t numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> v4;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::unexpected(kInvalid);
          }
        }
        if (!is_digit(at(p))) return std::unexpected(kInvalid);
        while (is_digit(at(p))) {
          const unsigned digit = static_cast<unsigned>(at(p) - '0');
          if (!v4) {
            v4 = digit;
          } else if (*v4 == 0) {
            return std::unexpected(kInvalid);
          } else {
            *v4 = *v4 * 10 + digit;
          }
          if (*v4 > 255) return std::unexpected(kInvalid);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(kInvalid);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::unexpected(kInvalid);
    } else if (p < in.size()) {
      return std::unexpected(kInvalid);
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(kInvalid);
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  std::size_t best_start = 8;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    std::array<char, 8> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), address[i], 16);
    out.append(digits.data(), end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

struct Host {
  std::string text;  // serialised
  bool loopback = false;
};

std::expected<Host, ParseError> parse_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(ParseError{"invalid IPv6 address", "InvalidIpv6Address"});
    std::expected<std::array<std::uint16_t, 8>, ParseError> address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    const std::array<std::uint16_t, 8> kLoopback{0, 0, 0, 0, 0, 0, 0, 1};
    return Host{serialize_ipv6(*address), *address == kLoopback};
  }
  const std::string domain = percent_decode(input);
  std::string ascii;
  for (char c : domain) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return std::unexpected(ParseError{"international host names are not accepted", "IdnaNotSupported"});
    ascii += lower(c);
  }
  if (ascii.empty()) return std::unexpected(ParseError{"empty host", "EmptyHost"});
  for (char c : ascii) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos) {
      return std::unexpected(ParseError{"invalid international domain name", "InvalidDomainCharacter"});
    }
  }
  for (std::string_view label : split_dots(ascii)) {
    if (label.starts_with("xn--")) {
      return std::unexpected(ParseError{"international host names are not accepted", "IdnaNotSupported"});
    }
  }
  if (ends_in_number(ascii)) {
    std::expected<std::uint32_t, ParseError> v4 = parse_ipv4(ascii);
    if (!v4) return std::unexpected(v4.error());
    const std::uint32_t a = *v4;
    std::string text = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                       std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    return Host{std::move(text), (a >> 24) == 127};
  }
  return Host{ascii, ascii == "localhost"};
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  if (s.size() < 2 || s.size() > 6) return false;
  std::string l;
  for (char c : s) l += lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path state of a special URL: `input` read segment by segment onto `path`, "\" being "/".
void parse_path(std::string_view input, std::vector<std::string>& path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && input[end] != '\\') ++end;
    const std::string_view segment = input.substr(start, end - start);
    const bool last = end == input.size();
    if (is_double_dot(segment)) {
      if (!path.empty()) path.pop_back();
      if (last) path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) path.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, EncodeSet::kPath);
      path.push_back(std::move(encoded));
    }
    if (last) return;
    start = end + 1;
  }
}

}  // namespace

Result<ResolvedUrl> resolve_url_reference(std::string_view endpoint, std::string_view relative_path) {
  const std::string input = clean_input(endpoint);
  std::size_t colon = 0;
  while (colon < input.size() && (is_alpha(input[colon]) || (colon > 0 && (is_digit(input[colon]) ||
                                                                            input[colon] == '+' ||
                                                                            input[colon] == '-' ||
                                                                            input[colon] == '.')))) {
    ++colon;
  }
  if (colon == 0 || colon >= input.size() || input[colon] != ':') {
    return std::unexpected(endpoint_error({"relative URL without a base", "RelativeUrlWithoutBase"}));
  }
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) scheme += lower(input[i]);
  std::string_view rest = std::string_view(input).substr(colon + 1);
  const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
                       scheme == "ftp" || scheme == "file";
  if (!special && !rest.starts_with('/')) {
    return std::unexpected(
        OstrelError(ArgumentError{"URL " + std::string(endpoint) + " must be a valid base URL"}));
  }
  if (scheme != "http" && scheme != "https") return std::unexpected(endpoint_error({kOnlyHttps, "InsecureEndpoint"}));

  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view after = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

  std::string userinfo;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t split = credentials.find(':');
    append_encoded(userinfo, credentials.substr(0, split), EncodeSet::kUserinfo);
    if (split != std::string_view::npos && split + 1 < credentials.size()) {
      userinfo += ':';
      append_encoded(userinfo, credentials.substr(split + 1), EncodeSet::kUserinfo);
    }
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::unexpected(endpoint_error({"empty host", "EmptyHost"}));
  }
  std::string_view host_text = authority;
  std::optional<std::uint32_t> port;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
    host_text = authority.substr(0, port_colon);
    const std::string_view digits = authority.substr(port_colon + 1);
    if (!digits.empty()) {
      std::uint32_t value = 0;
      for (char c : digits) {
        if (!is_digit(c)) return std::unexpected(endpoint_error({"invalid port number", "InvalidPort"}));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return std::unexpected(endpoint_error({"invalid port number", "InvalidPort"}));
      }
      if (value != (scheme == "https" ? 443u : 80u)) port = value;
    }
  }
  if (host_text.empty()) return std::unexpected(endpoint_error({"empty host", "EmptyHost"}));
  std::expected<Host, ParseError> host = parse_host(host_text);
  if (!host) return std::unexpected(endpoint_error(host.error()));

  // The base's path, then the reference read against it: its last segment goes, unless the
  // reference starts at the root.
  std::vector<std::string> path;
  std::string_view base_path = after.substr(0, after.find_first_of("?#"));
  if (base_path.starts_with('/') || base_path.starts_with('\\')) base_path.remove_prefix(1);
  parse_path(base_path, path);
  const std::string_view reference_path = relative_path.substr(0, relative_path.find_first_of("?#"));
  if (reference_path.starts_with('/') || reference_path.starts_with('\\')) {
    path.clear();
    parse_path(reference_path.substr(1), path);
  } else if (!reference_path.empty()) {
    if (!path.empty()) path.pop_back();
    parse_path(reference_path, path);
  }

  std::string url = scheme + "://";
  if (!userinfo.empty()) url += userinfo + "@";
  url += host->text;
  if (port) url += ":" + std::to_string(*port);
  for (const std::string& segment : path) url += "/" + segment;
  if (path.empty()) url += "/";
  // The reference's query, if it has one; a fragment never goes out, so it is not kept.
  if (const std::size_t q = relative_path.find('?'); q != std::string_view::npos) {
    url += '?';
    append_encoded(url, relative_path.substr(q + 1, relative_path.find('#', q) - q - 1), EncodeSet::kQuery);
  }
  return ResolvedUrl{std::move(url), scheme == "https", host->loopback};
}

Result<std::string> resolve_service_url(std::string_view endpoint, std::string_view relative_path) {
  QUORVEL_TRY_ASSIGN(ResolvedUrl resolved, resolve_url_reference(endpoint, relative_path));
  // The token goes out in the clear over http, which is only acceptable when it never leaves the till.
  if (!resolved.https && !resolved.loopback_host) {
    return std::unexpected(endpoint_error({kOnlyHttps, "InsecureEndpoint"}));
  }
  return std::move(resolved.href);
}

Status check_response_status(std::uint16_t status) {
  if (status == 200) return {};
  if (status == 401) return std::unexpected(OstrelError(InvalidCredentials{}));
  return std::unexpected(OstrelError(UnexpectedStatusCode{status}));
}

bool is_bson_stream(const std::optional<std::string>& content_type) {
  return content_type && content_type->find("vnd.ostrel.bson-stream") != std::string::npos;
}

SyncStream::SyncStream(SyncCredentials credentials, std::string request_body, std::shared_ptr<HttpClient> client)
    : credentials_(std::move(credentials)), request_body_(std::move(request_body)), client_(std::move(client)) {}
SyncStream::SyncStream(SyncStream&&) noexcept = default;
SyncStream& SyncStream::operator=(SyncStream&&) noexcept = default;
SyncStream::~SyncStream() = default;

runtime::Task<void> SyncStream::send() {
  Result<std::string> url = resolve_service_url(credentials_.endpoint, "sync/stream");
  if (!url) {
    failure_ = url.error();
    co_return;
  }
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Authorization", "Token " + credentials_.token);
  headers.emplace_back("Accept", "application/vnd.ostrel.bson-stream;q=0.9,application/x-ndjson;q=0.8");
  http::Bytes body(request_body_.begin(), request_body_.end());
  HttpRequest request(std::string("POST"), std::move(*url), std::move(headers), std::move(body));
  // Neither the token nor the body is needed once sent.
  credentials_.token.clear();
  request_body_.clear();
  Result<HttpResponse> response = co_await client_->send_request(std::move(request));
  if (!response) {
    failure_ = response.error();
    co_return;
  }
  if (Status status = check_response_status(response->status); !status) {
    failure_ = status.error();  // the body of such a response is not read
    co_return;
  }
  if (is_bson_stream(response->content_type)) {
    bson_ = std::make_unique<BsonFramer>(std::move(response->body));
  } else {
    lines_ = std::make_unique<LineFramer>(std::move(response->body));
  }
}

runtime::Task<std::optional<Result<SyncEvent>>> SyncStream::next() {
  switch (phase_) {
    case Phase::kNotSent: {
      co_await send();
      phase_ = failure_ ? Phase::kFailed : Phase::kFraming;
      co_return Result<SyncEvent>(sync_event::ConnectionEstablished{});
    }
    case Phase::kFailed: {
      phase_ = Phase::kEnded;
      OstrelError error = std::move(*failure_);
      failure_.reset();
      co_return Result<SyncEvent>(std::unexpected(std::move(error)));
    }
    case Phase::kFraming: {
      std::optional<Result<SyncEvent>> item;
      if (bson_) {
        item = co_await bson_->next();
      } else {
        item = co_await lines_->next();
      }
      if (!item || !*item) {
        phase_ = Phase::kEnded;
        bson_.reset();
        lines_.reset();
      }
      co_return item;
    }
    case Phase::kEnded:
      break;
  }
  co_return std::nullopt;
}

}  // namespace ostrel::client
