#include "ostrel/http_client.hpp"

#include <string>
#include <utility>

#include "http/error.hpp"
#include "http/response.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

// The HTTP layer's refusals are the caller's mistakes, so they become ArgumentError with the client's
// own texts; everything else happened on the way and is carried as it is.
OstrelError request_error(http::Error error) {
  switch (error.kind()) {
    case http::ErrorKind::kInvalidMethod: return OstrelError(ArgumentError{"Invalid HTTP verb"});
    case http::ErrorKind::kInvalidHeaderName: return OstrelError(ArgumentError{"Invalid header name"});
    case http::ErrorKind::kInvalidHeaderValue: return OstrelError(ArgumentError{"Invalid header value"});
    case http::ErrorKind::kInvalidUrl: return OstrelError(ArgumentError{"Invalid URL"});
    case http::ErrorKind::kTransport:
    case http::ErrorKind::kBody:
    case http::ErrorKind::kShutdown: break;
  }
  return http_error(std::move(error));
}

class PlatformBodyStream final : public HttpBodyStream {
 public:
  explicit PlatformBodyStream(http::BodyStream body) : body_(std::move(body)) {}

  runtime::Task<std::optional<Result<http::Bytes>>> next() override {
    // http::BodyStream already gives one error and then the end for good.
    std::optional<std::expected<http::Bytes, http::Error>> item = co_await body_.next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return Result<http::Bytes>(std::unexpected(http_error(std::move(*item).error())));
    co_return Result<http::Bytes>(std::move(**item));
  }

 private:
  http::BodyStream body_;
};

// A free coroutine holding its own copy of the client handle, so that a task does not point into the
// HttpClient that made it.
runtime::Task<Result<HttpResponse>> send_over(http::Client client, HttpRequest request) {
  http::Headers headers;
  headers.reserve(request.headers.size());
  for (auto& [name, value] : request.headers) headers.emplace_back(std::move(name), std::move(value));
  http::Request outgoing(std::move(request.method), std::move(request.url), std::move(headers),
                         std::move(request.body));
  // send() makes the same checks, but a refused request should not even reach the agent thread.
  if (auto checked = http::validate(outgoing); !checked) co_return std::unexpected(request_error(checked.error()));

  std::expected<http::Response, http::Error> sent = co_await client.send(std::move(outgoing));
  if (!sent) co_return std::unexpected(request_error(std::move(sent).error()));

  HttpResponse response;
  response.status = sent->status();
  response.content_type = sent->content_type();
  response.content_length = sent->content_length();
  response.body = std::make_unique<PlatformBodyStream>(sent->take_body());
  co_return std::move(response);
}

class PlatformHttpClient final : public HttpClient {
 public:
  explicit PlatformHttpClient(http::Client client) : client_(std::move(client)) {}

  runtime::Task<Result<HttpResponse>> send_request(HttpRequest request) const override {
    return send_over(client_, std::move(request));
  }

 private:
  http::Client client_;
};

}  // namespace

HttpBodyStream::~HttpBodyStream() = default;
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> make_http_client(http::ClientOptions options) {
  std::expected<http::Client, http::Error> client = http::Client::create(std::move(options));
  if (!client) {
    const std::string message = "Could not create the HTTP client: " + client.error().message();
    fatal(message);
  }
  return std::make_shared<PlatformHttpClient>(std::move(*client));
}

}  // namespace ostrel::client
