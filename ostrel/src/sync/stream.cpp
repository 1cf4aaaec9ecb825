// The streaming sync request: endpoint resolution, the request itself and its response status.
//
// An endpoint is read as a browser reads a URL (url/url.hpp), and what the HTTP layer is handed is the
// parser's canonical text of the resolved URL, so the host checked here is the host connected to.
#include "sync/stream.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "url/url.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

constexpr const char* kOnlyHttps = "only https endpoints are accepted (http on a loopback host)";
constexpr const char* kNoInternationalNames = "international host names are not accepted";

OstrelError endpoint_error(const char* text, const char* debug) {
  return OstrelError(InvalidOstrelEndpoint{{text, debug}});
}

// The parser's reasons, in the words the endpoint errors have always had.
OstrelError endpoint_error(const url::Error& error) {
  switch (error.kind) {
    case url::ErrorKind::kRelativeWithoutBase:
      return endpoint_error("relative URL without a base", "RelativeUrlWithoutBase");
    case url::ErrorKind::kMissingHost: return endpoint_error("empty host", "EmptyHost");
    case url::ErrorKind::kInvalidPort: return endpoint_error("invalid port number", "InvalidPort");
    case url::ErrorKind::kInvalidIpv4: return endpoint_error("invalid IPv4 address", "InvalidIpv4Address");
    case url::ErrorKind::kInvalidIpv6: return endpoint_error("invalid IPv6 address", "InvalidIpv6Address");
    case url::ErrorKind::kForbiddenHostCodePoint:
      return endpoint_error("invalid international domain name", "InvalidDomainCharacter");
    case url::ErrorKind::kInvalidDomain: return endpoint_error(kNoInternationalNames, "IdnaNotSupported");
  }
  fatal("resolve_url_reference: a URL error of no known kind");
}

// Whether a host, as the parser writes it, names an international domain: every such name maps to
// labels beginning "xn--", whatever its spelling. The client takes ASCII names only, so that a name
// that merely looks like the service's in another script is refused rather than connected to.
bool is_international(std::string_view host) {
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    if (host.substr(start, end - start).starts_with("xn--")) return true;
    start = end + 1;
  }
  return false;
}

// localhost, [::1] or an address of 127.0.0.0/8. The parser reads every host that ends in a number
// as an IPv4 address and writes each one as four decimal numbers, so a host of digits and dots is one.
bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

Result<ResolvedUrl> resolve_url_reference(std::string_view endpoint, std::string_view relative_path) {
  std::expected<url::Url, url::Error> base = url::parse_url(endpoint);
  if (!base) return std::unexpected(endpoint_error(base.error()));
  if (base->has_opaque_path()) {
    return std::unexpected(OstrelError(ArgumentError{"URL " + std::string(endpoint) + " must be a valid base URL"}));
  }
  // The endpoint's own query and fragment are not the reference's: a reference keeps its own query,
  // or has none.
  base->query.reset();
  base->fragment.reset();
  std::expected<url::Url, url::Error> resolved = url::parse_url(relative_path, *base);
  if (!resolved) return std::unexpected(endpoint_error(resolved.error()));
  if (resolved->scheme != "http" && resolved->scheme != "https") {
    return std::unexpected(endpoint_error(kOnlyHttps, "InsecureEndpoint"));
  }
  const std::string host = resolved->host.value_or("");  // http and https URLs always have one
  if (is_international(host)) {
    return std::unexpected(endpoint_error(kNoInternationalNames, "IdnaNotSupported"));
  }
  // A fragment never goes out.
  resolved->fragment.reset();
  return ResolvedUrl{resolved->serialize(), resolved->scheme == "https", is_loopback(host)};
}

Result<std::string> resolve_service_url(std::string_view endpoint, std::string_view relative_path) {
  QUORVEL_TRY_ASSIGN(ResolvedUrl resolved, resolve_url_reference(endpoint, relative_path));
  // The token goes out in the clear over http, which is only acceptable when it never leaves the till.
  if (!resolved.https && !resolved.loopback_host) {
    return std::unexpected(endpoint_error(kOnlyHttps, "InsecureEndpoint"));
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
    case Phase::kEnded: break;
  }
  co_return std::nullopt;
}

}  // namespace ostrel::client
