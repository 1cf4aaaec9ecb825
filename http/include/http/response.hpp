// A response whose head has arrived, and its body as a stream of chunks.
//
// The body is not buffered whole: next() gives the chunks in the order they came off the wire, and
// a reader that stops reading makes the transfer pause (the server's writes then block) until it
// reads again. So a sync download of any length costs a bounded amount of memory.
//
//   http::BodyStream body = response.take_body();
//   while (auto item = co_await body.next()) {
//     if (!*item) co_return item->error();   // the body broke off; the stream has ended
//     feed(**item);
//   }
//
// Dropping the BodyStream, or a Response that still owns its body, before the body has ended
// aborts the transfer and closes its connection at once; that is also how a caller stops a download
// it no longer wants. A body that did end leaves its connection kept alive for the next request.

#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http/error.hpp"
#include "http/request.hpp"
#include "http/response_head.hpp"
#include "runtime/executor.hpp"

namespace http {

namespace internal {
class TransferHandle;
}

class BodyStream {
 public:
  // A stream with no transfer behind it; next() gives std::nullopt at once.
  BodyStream();
  explicit BodyStream(std::unique_ptr<internal::TransferHandle> transfer);
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  ~BodyStream();

  // The next chunk (never empty) in arrival order; when the body broke off (connection lost,
  // malformed chunked framing, fewer bytes than Content-Length declared) exactly one error of kind
  // kBody, after the chunks that did arrive; std::nullopt from then on, and after a complete body.
  // Trailers of a chunked body are not given. Cancellable: a cancelled next() takes nothing.
  // REQUIRES: one next() at a time, and the stream outlives it.
  runtime::Task<std::optional<std::expected<Bytes, Error>>> next();

 private:
  std::unique_ptr<internal::TransferHandle> transfer_;
};

class Response {
 public:
  Response(ResponseHead head, BodyStream body);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&&) noexcept = default;

  std::uint16_t status() const { return head_.status; }
  const Headers& headers() const { return head_.headers; }
  const std::optional<std::string>& content_type() const { return head_.content_type; }
  std::optional<std::uint64_t> content_length() const { return head_.content_length; }
  const ResponseHead& head() const { return head_; }

  // The body stream; the response keeps nothing of it afterwards.
  BodyStream take_body() { return std::move(body_); }

 private:
  ResponseHead head_;
  BodyStream body_;
};

// Reads a body to its end and gives it whole, or the error it broke off with. For the short
// responses of ordinary requests; a stream should be read with next().
runtime::Task<std::expected<Bytes, Error>> read_all(BodyStream body);

}  // namespace http
