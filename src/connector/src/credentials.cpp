/*
 * Asks the back end for a sync token and turns each outcome into credentials or a client error.
 * The request carries the token that is current when its header is built. A reply outside 2xx goes
 * to the refusal path, which makes its body part of the error text, and a 2xx reply goes to the
 * token reader. Both paths gather the body through the same capped reader.
 */
#include "credentials.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "base/try.hpp"
#include "connector_error.hpp"
#include "reply_text.hpp"

namespace quorvel::connector {

using ostrel::client::OstrelError;
using ostrel::client::Result;
using ostrel::client::SyncCredentials;

// Works on a copy of the token, so a token set after this call first shows in the next request's
// header.
http::Header authorization(const StoreConnectorState& state) {
  return http::Header("Authorization", "JWT " + current_token(state));
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

namespace {

// The body past kMaxReplyBytes, declared so or as it arrived.
struct ReplyTooLarge {};
using Unread = std::variant<http::Error, ReplyTooLarge>;

// The whole body, refused (unread, or dropped as soon as it grows too large) past the bound; dropping
// the rest ends the transfer and closes its connection.
runtime::Task<std::expected<http::Bytes, Unread>> read_capped(http::Response& response) {
  const std::optional<std::uint64_t> declared = response.content_length();
  // A declared length of exactly kMaxReplyBytes (1048576) passes; one byte more is refused before
  // the body is taken.
  if (declared && *declared > kMaxReplyBytes) co_return std::unexpected(ReplyTooLarge{});
  http::BodyStream stream = response.take_body();
  http::Bytes bytes;
  // The declared length only sizes the buffer; the loop below counts what really arrives, which
  // also covers replies that declare none.
  if (declared) bytes.reserve(static_cast<std::size_t>(*declared));
  for (;;) {
    std::optional<std::expected<http::Bytes, http::Error>> item = co_await stream.next();
    if (!item) co_return bytes;
    if (!*item) co_return std::unexpected(std::move(*item).error());
    const http::Bytes& chunk = **item;
    // Written as a subtraction so that no sum can overflow; it cannot go below zero because the
    // gathered size never passes the bound. With 1048000 bytes held, a chunk of 576 fits and one
    // of 577 is refused.
    if (chunk.size() > kMaxReplyBytes - bytes.size()) co_return std::unexpected(ReplyTooLarge{});
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }
}

}  // namespace

runtime::Task<OstrelError> refused(http::Response response, std::string url) {
  // Status and content type are read before read_capped takes the body out of the response.
  const std::uint16_t status = response.status();
  const std::optional<std::string> content_type = response.content_type();
  // The reader holds the response by reference, so it relies on this coroutine's frame, which owns
  // the response until the read is done.
  runtime::Task<std::expected<http::Bytes, Unread>> reading = read_capped(response);
  std::expected<http::Bytes, Unread> body = co_await std::move(reading);
  std::string text;
  if (body) {
    text = reply_text(*body, content_type);
  } else if (std::holds_alternative<ReplyTooLarge>(body.error())) {
    text = "error body larger than 1 MiB";
  }  // a body that broke off shows as the empty text
  co_return to_ostrel_error(HttpStatus{status, std::move(url), std::move(text)});
}

// The state is taken by value: the coroutine's frame then keeps the record alive across each
// suspension.
runtime::Task<Result<SyncCredentials>> fetch_sync_credentials(std::shared_ptr<StoreConnectorState> state) {
  std::string url = state->api_base_url + "/api/ostrel/token";
  if (state->store_id) url += "?storeId=" + std::to_string(*state->store_id);

  // The URL is copied into the request because a refusal still needs it for its error text.
  http::Request request("GET", url, {authorization(*state)});
  std::expected<http::Response, http::Error> response = co_await state->http.send(std::move(request));
  if (!response) co_return std::unexpected(ostrel::client::http_error(std::move(response).error()));
  if (!is_success(response->status())) {
    OstrelError error = co_await refused(std::move(*response), std::move(url));
    co_return std::unexpected(std::move(error));
  }

  runtime::Task<std::expected<http::Bytes, Unread>> reading = read_capped(*response);
  std::expected<http::Bytes, Unread> body = co_await std::move(reading);
  if (!body) {
    // A null pointer here means the other alternative, ReplyTooLarge.
    const http::Error* broke_off = std::get_if<http::Error>(&body.error());
    const std::string why = broke_off != nullptr ? broke_off->message() : "token reply larger than 1 MiB";
    co_return std::unexpected(
        ostrel::client::http_error(http::Error(http::ErrorKind::kBody, "error decoding response body: " + why)));
  }
  // The view points into `body`; the token comes back as a string of its own.
  json::Result<std::string> token =
      read_token_response(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!token) {
    co_return std::unexpected(ostrel::client::http_error(
        http::Error(http::ErrorKind::kBody, "error decoding response body: " + token.error().display())));
  }
  // This is the token from the reply, not the back-end token in the state that authorised the
  // request.
  co_return SyncCredentials(state->ostrel_url, std::move(*token));
}

}  // namespace quorvel::connector
