// The download side's one long request: the streaming sync request, and the two framings that cut its
// body into the lines the engine reads.
//
// The stream is made without network traffic; the request goes out on the first next(). It yields
// ConnectionEstablished first (also before a failure of the request, so that the status shows the
// service reached), then the TextLine or BinaryLine items of a 200 body, or exactly one error, and
// then std::nullopt for ever.
//
//   SyncStream stream(std::move(credentials), std::move(request_json), database_http_client);
//   while (std::optional<Result<SyncEvent>> item = co_await stream.next()) {
//     if (!*item) co_return std::unexpected(item->error());
//     handle(std::move(**item));
//   }
//
// Endpoints: https, or http on a loopback host only, so that a token never crosses a network in clear.
// No redirect is followed: a 3xx is an UnexpectedStatusCode like any status but 200 and 401.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"
#include "sync/sync_event.hpp"

namespace ostrel::client {

// Neither framing holds more than this of one document or line; past it the service is taken to be
// broken rather than the till's memory spent on it.
inline constexpr std::size_t kMaxSyncLineBytes = std::size_t{64} * 1024 * 1024;

// `relative_path` read against `endpoint` as a link in a page at `endpoint` would be: an endpoint path
// ending in "/" keeps it all, otherwise its last segment goes; query and fragment are dropped. Fails
// with InvalidOstrelEndpoint (not a URL, or not https / loopback http) or ArgumentError "URL {} must
// be a valid base URL".
Result<std::string> resolve_service_url(std::string_view endpoint, std::string_view relative_path);

// resolve_service_url without its rule for http: also http on any host. The scheme, host, port and
// path are in their canonical form, which is what the HTTP layer is handed, so the host checked is
// the host connected to.
struct ResolvedUrl {
  std::string href;
  bool https = false;
  bool loopback_host = false;  // 127.0.0.0/8, [::1] or localhost
};
Result<ResolvedUrl> resolve_url_reference(std::string_view endpoint, std::string_view relative_path);

// 200 is success; 401 InvalidCredentials; anything else, redirects included, UnexpectedStatusCode.
Status check_response_status(std::uint16_t status);

// BSON documents, each handed on with its 4-byte length prefix as a BinaryLine. The body ends the
// framing only between documents; a length below 5 or above kMaxSyncLineBytes fails at once.
// REQUIRES: one next() at a time.
class BsonFramer {
 public:
  explicit BsonFramer(std::unique_ptr<HttpBodyStream> body);
  runtime::Task<std::optional<Result<SyncEvent>>> next();

 private:
  std::unique_ptr<HttpBodyStream> body_;  // null once ended or failed
  http::Bytes chunk_;
  std::size_t chunk_pos_ = 0;
  std::vector<std::uint8_t> document_;  // the current document so far, its header included
  bool in_header_ = true;
  std::size_t missing_ = 4;
};

// Lines of UTF-8 text cut at each line feed, which is dropped (a carriage return before it is kept);
// what follows the last line feed is one last line.
// REQUIRES: one next() at a time.
class LineFramer {
 public:
  explicit LineFramer(std::unique_ptr<HttpBodyStream> body);
  runtime::Task<std::optional<Result<SyncEvent>>> next();

 private:
  std::unique_ptr<HttpBodyStream> body_;  // null once the body has ended
  bool done_ = false;                     // the last line or an error was handed on
  http::Bytes chunk_;                     // lines are cut from here, searched only from chunk_pos_
  std::size_t chunk_pos_ = 0;
  std::string partial_;  // the start of a line that began in an earlier chunk
};

// Whether a response of this content type is framed as BSON (else as lines).
bool is_bson_stream(const std::optional<std::string>& content_type);

// The response stream of one EstablishSyncStream. Dropping the stream cancels the request or closes
// the response. next() is called by one task at a time and need not be cancel-safe (the iteration
// pumps it from a task of its own).
class SyncStream {
 public:
  SyncStream(SyncCredentials credentials, std::string request_body, std::shared_ptr<HttpClient> client);
  SyncStream(SyncStream&&) noexcept;
  SyncStream& operator=(SyncStream&&) noexcept;
  ~SyncStream();
  runtime::Task<std::optional<Result<SyncEvent>>> next();

 private:
  enum class Phase { kNotSent, kFraming, kFailed, kEnded };
  // Sends the request and keeps its framed body, or its failure in failure_.
  runtime::Task<void> send();

  SyncCredentials credentials_;
  std::string request_body_;
  std::shared_ptr<HttpClient> client_;
  Phase phase_ = Phase::kNotSent;
  std::optional<OstrelError> failure_;  // the one error item still to give
  std::unique_ptr<BsonFramer> bson_;
  std::unique_ptr<LineFramer> lines_;
};

}  // namespace ostrel::client
