#include "credentials.hpp"

#include <optional>
#include <utility>

#include "base/try.hpp"
#include "connector_error.hpp"
#include "reply_text.hpp"

namespace quorvel::connector {

using ostrel::client::OstrelError;
using ostrel::client::Result;
using ostrel::client::SyncCredentials;

http::Header authorization(const StoreConnectorState& state) {
  return http::Header("Authorization", "JWT " + current_token(state));
}

bool is_success(std::uint16_t status) { return status >= 200 && status <= 299; }

runtime::Task<OstrelError> refused(http::Response response, std::string url) {
  const std::uint16_t status = response.status();
  const std::optional<std::string> content_type = response.content_type();
  http::BodyStream stream = response.take_body();
  std::expected<http::Bytes, http::Error> body = co_await http::read_all(std::move(stream));
  std::string text = body ? reply_text(*body, content_type) : std::string();
  co_return to_ostrel_error(HttpStatus{status, std::move(url), std::move(text)});
}

runtime::Task<Result<SyncCredentials>> fetch_sync_credentials(std::shared_ptr<StoreConnectorState> state) {
  std::string url = state->api_base_url + "/api/ostrel/token";
  if (state->store_id) url += "?storeId=" + std::to_string(*state->store_id);

  http::Request request("GET", url, {authorization(*state)});
  std::expected<http::Response, http::Error> response = co_await state->http.send(std::move(request));
  if (!response) co_return std::unexpected(ostrel::client::http_error(std::move(response).error()));
  if (!is_success(response->status())) {
    OstrelError error = co_await refused(std::move(*response), std::move(url));
    co_return std::unexpected(std::move(error));
  }

  http::BodyStream stream = response->take_body();
  std::expected<http::Bytes, http::Error> body = co_await http::read_all(std::move(stream));
  if (!body) {
    co_return std::unexpected(ostrel::client::http_error(
        http::Error(http::ErrorKind::kBody, "error decoding response body: " + body.error().message())));
  }
  json::Result<std::string> token =
      read_token_response(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
  if (!token) {
    co_return std::unexpected(ostrel::client::http_error(
        http::Error(http::ErrorKind::kBody, "error decoding response body: " + token.error().display())));
  }
  co_return SyncCredentials(state->ostrel_url, std::move(*token));
}

}  // namespace quorvel::connector
