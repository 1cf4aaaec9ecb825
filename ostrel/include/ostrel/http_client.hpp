// The sync client's one HTTP interface: the download side's long streaming request and the upload
// side's short write-checkpoint request both go through an HttpClient, so neither depends on the HTTP
// library and a test can hand the client logic another implementation.
//
//   std::shared_ptr<HttpClient> http = make_http_client();   // once per opened database
//   HttpRequest request("POST", url, {{"Content-Type", "application/json"}}, std::move(bytes));
//   QUORVEL_CO_TRY_ASSIGN(HttpResponse response, co_await http->send_request(std::move(request)));
//   if (response.status != 200) ...                           // any status is a response
//   while (auto item = co_await response.body->next()) {
//     if (!*item) co_return std::unexpected(item->error());  // Http; the stream has ended
//     feed(**item);
//   }
//
// Refused before anything is sent, as ArgumentError: a method that is not an HTTP token ("Invalid
// HTTP verb"; methods are case-sensitive, so "get" goes out as "get"), a header value holding a
// control byte other than tab ("Invalid header value"), a header name that is not a token ("Invalid
// header name") and a URL that is not absolute http or https ("Invalid URL"). Everything that goes
// wrong on the way (resolution, connection, TLS, protocol, the connection lost before the head) is
// Http carrying the HTTP layer's error. A header name given twice, in any letter case, sends only its
// last value. No time-out is applied: a server that never answers holds the call until its
// connection breaks or the caller drops the task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "http/request.hpp"
#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"

namespace ostrel::client {

// A request as the caller builds it; one send_request consumes it. Constructors rather than an
// aggregate, so that `co_await http->send_request(HttpRequest(...))` is safe on g++ 12.
struct HttpRequest {
  HttpRequest(std::string request_method, std::string request_url,
              std::vector<std::pair<std::string, std::string>> request_headers = {},
              std::optional<http::Bytes> request_body = std::nullopt)
      : method(std::move(request_method)),
        url(std::move(request_url)),
        headers(std::move(request_headers)),
        body(std::move(request_body)) {}

  std::string method;
  // Absolute, with path and query, already resolved by the caller.
  std::string url;
  // Applied in list order; the adapter adds no content type of its own.
  std::vector<std::pair<std::string, std::string>> headers;
  // Sent unchanged; absent means no body.
  std::optional<http::Bytes> body;
};

// The body as items in arrival order: chunks, or one Http error and then the end (std::nullopt), which
// lasts. Trailers are not given. Dropping the stream before its end stops reading and closes the
// connection.
// REQUIRES: one next() at a time, and the stream outlives it.
class HttpBodyStream {
 public:
  virtual ~HttpBodyStream();
  virtual runtime::Task<std::optional<Result<http::Bytes>>> next() = 0;
};

// What send_request gives once the response head is in.
struct HttpResponse {
  std::uint16_t status = 0;
  // The first Content-Type value, absent when missing or not all visible ASCII and tab.
  std::optional<std::string> content_type;
  // The body's exact length when the response declares it; absent for a chunked body, say.
  std::optional<std::uint64_t> content_length;
  std::unique_ptr<HttpBodyStream> body;
};

// Shared by the database's download and upload sides, which may have requests in flight at once.
class HttpClient {
 public:
  virtual ~HttpClient();
  // Nothing is sent before the task is first awaited; dropping it at any point abandons the request.
  virtual runtime::Task<Result<HttpResponse>> send_request(HttpRequest request) const = 0;
};

// The program's client over http::Client. Its tasks keep what they need of it, so one may outlive the
// returned pointer. Failing to create the HTTP layer's client is fatal.
std::shared_ptr<HttpClient> make_http_client(http::ClientOptions options = {});

}  // namespace ostrel::client
