/*
 * Gives a response its body as a stream of chunks pulled from the transfer, and can gather them
 * into one buffer.
 */
#include "http/response.hpp"

#include <utility>

#include "transfer_handle.hpp"

namespace http {

BodyStream::BodyStream() = default;
BodyStream::BodyStream(std::unique_ptr<internal::TransferHandle> transfer) : transfer_(std::move(transfer)) {}
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;
BodyStream::~BodyStream() = default;

runtime::Task<std::optional<std::expected<Bytes, Error>>> BodyStream::next() {
  // A default-constructed or moved-from stream has no transfer and ends at once.
  if (!transfer_) co_return std::nullopt;
  co_return co_await transfer_->next();
}

Response::Response(ResponseHead head, BodyStream body) : head_(std::move(head)), body_(std::move(body)) {}

// Takes the stream by value so the coroutine frame owns it. An error discards the bytes gathered
// so far.
runtime::Task<std::expected<Bytes, Error>> read_all(BodyStream body) {
  Bytes all;
  while (auto item = co_await body.next()) {
    if (!*item) co_return std::unexpected(std::move(item->error()));
    all.insert(all.end(), (*item)->begin(), (*item)->end());
  }
  co_return all;
}

}  // namespace http
