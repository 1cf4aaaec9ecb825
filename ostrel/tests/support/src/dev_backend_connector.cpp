#include "ostrel_test/dev_backend_connector.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace ostrel::client::testing {
namespace {

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

runtime::Task<Result<Reply>> send(std::shared_ptr<HttpClient> http, HttpRequest request) {
  QUORVEL_CO_TRY_ASSIGN(HttpResponse response, co_await http->send_request(std::move(request)));
  Reply reply;
  reply.status = response.status;
  while (std::optional<Result<http::Bytes>> chunk = co_await response.body->next()) {
    if (!*chunk) co_return std::unexpected(chunk->error());
    reply.body.append((*chunk)->begin(), (*chunk)->end());
  }
  co_return reply;
}

// The text member `name` of a JSON object reply.
std::optional<std::string> text_member(std::string_view body, std::string_view name) {
  json::Result<json::Value> value = json::parse_value(body);
  if (!value || value->kind() != json::ValueKind::kObject) return std::nullopt;
  const json::Value* member = value->object().find(name);
  if (member == nullptr || member->kind() != json::ValueKind::kString) return std::nullopt;
  return member->string();
}

http::Bytes bytes_of(std::string_view text) { return http::Bytes(text.begin(), text.end()); }

}  // namespace

std::expected<std::shared_ptr<DevBackendConnector>, std::string> DevBackendConnector::sign_in(
    std::string api_url, std::string sync_url, DevBackendAccount account) {
  std::shared_ptr<HttpClient> http = make_http_client();
  std::string body = "{\"phone\":";
  json::append_quoted(body, account.phone);
  body += ",\"pin\":";
  json::append_quoted(body, account.pin);
  body += "}";
  HttpRequest request("POST", api_url + "/api/auth/pin-login", {{"Content-Type", "application/json"}},
                      bytes_of(body));
  Result<Reply> reply = runtime::block_on(send(http, std::move(request)));
  if (!reply) return std::unexpected("sign-in failed: " + reply.error().display());
  if (reply->status != 200) return std::unexpected("sign-in answered " + std::to_string(reply->status));
  std::optional<std::string> token = text_member(reply->body, "token");
  if (!token) return std::unexpected("sign-in reply without a token");
  return std::make_shared<DevBackendConnector>(std::move(api_url), std::move(sync_url), std::move(*token),
                                               std::move(http));
}

DevBackendConnector::DevBackendConnector(std::string api_url, std::string sync_url, std::string api_token,
                                         std::shared_ptr<HttpClient> http)
    : api_url_(std::move(api_url)), api_token_(std::move(api_token)), http_(std::move(http)),
      endpoint_(std::move(sync_url)) {}

runtime::Task<Result<SyncCredentials>> DevBackendConnector::fetch_sync_credentials() {
  ++calls_;
  // Counts the fetch as dropped unless it reaches its end.
  struct DropWatch {
    std::atomic<int>* cancelled;
    bool ended = false;
    ~DropWatch() {
      if (!ended) ++*cancelled;
    }
  } watch{&cancelled_};
  while (hang_.load()) co_await runtime::sleep(std::chrono::milliseconds(5));
  std::string endpoint;
  {
    std::lock_guard guard(lock_);
    if (failure_) {
      watch.ended = true;
      co_return std::unexpected(*failure_);
    }
    endpoint = endpoint_;
  }
  HttpRequest request("GET", api_url_ + "/api/ostrel/token", {{"Authorization", "JWT " + api_token_}});
  Result<Reply> reply = co_await send(http_, std::move(request));
  watch.ended = true;
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != 200) co_return std::unexpected(ostrel_error_from_kind(UnexpectedStatusCode{reply->status}));
  std::optional<std::string> token = text_member(reply->body, "token");
  if (!token) co_return std::unexpected(ostrel_error_from_kind(SyncServiceResponseParsing{"token reply without a token"}));
  {
    std::lock_guard guard(lock_);
    last_token_ = *token;
  }
  co_return SyncCredentials(std::move(endpoint), std::move(*token));
}

runtime::Task<Status> DevBackendConnector::upload_data() { co_return Status(); }

void DevBackendConnector::set_failure(std::optional<OstrelError> failure) {
  std::lock_guard guard(lock_);
  failure_ = std::move(failure);
}

void DevBackendConnector::set_endpoint(std::string endpoint) {
  std::lock_guard guard(lock_);
  endpoint_ = std::move(endpoint);
}

std::string DevBackendConnector::last_token() const {
  std::lock_guard guard(lock_);
  return last_token_;
}

}  // namespace ostrel::client::testing
