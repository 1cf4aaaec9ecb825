/*
 * Plays the client's connector against a development back end: it signs in over HTTP, answers
 * requests for sync credentials, and posts queued local transactions. sign_in blocks until it has
 * an API token, then builds the connector that sends this token with each later request. The sync
 * client then drives the two coroutines, fetch_sync_credentials and upload_data, while a test
 * steers them through the setters. Settings shared between the two sides are copied under lock_,
 * which is released before a coroutine suspends. set_database has to come before an upload that
 * should reach the back end, since the queue is read from that database.
 */
#include "test_support/ostrel/dev_backend_connector.hpp"

#include <sqlite3.h>

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "json/json.hpp"
#include "ostrel/crud.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace test_support {

using ostrel::client::acquire_connection;
using ostrel::client::complete;
using ostrel::client::ConnectionLease;
using ostrel::client::CrudCursor;
using ostrel::client::CrudEntry;
using ostrel::client::CrudTransaction;
using ostrel::client::DatabaseState;
using ostrel::client::debug_quoted;
using ostrel::client::HttpClient;
using ostrel::client::HttpRequest;
using ostrel::client::HttpResponse;
using ostrel::client::InnerError;
using ostrel::client::make_http_client;
using ostrel::client::next_crud_transaction;
using ostrel::client::ostrel_error_from_kind;
using ostrel::client::OstrelError;
using ostrel::client::prepare_statement;
using ostrel::client::raw_sqlite_error;
using ostrel::client::Result;
using ostrel::client::Statement;
using ostrel::client::Status;
using ostrel::client::SyncCoordinator;
using ostrel::client::SyncCredentials;
using ostrel::client::SyncDatabase;
using ostrel::client::SyncServiceResponseParsing;
using ostrel::client::UnexpectedStatusCode;
using ostrel::client::UploadError;

namespace {

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// Reads the body to its end before returning, so callers see either a whole reply or an error,
// never a partial body. A status such as 503 is still a successful Result here; each caller checks
// the status itself. The client and request are taken by value so that they live in the coroutine
// frame across its suspensions.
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
  // Malformed JSON, a non-object, a missing member and a non-string member all give nullopt, so
  // callers report them alike.
  if (!value || value->kind() != json::ValueKind::kObject) return std::nullopt;
  const json::Value* member = value->object().find(name);
  if (member == nullptr || member->kind() != json::ValueKind::kString) return std::nullopt;
  return member->string();
}

http::Bytes bytes_of(std::string_view text) { return http::Bytes(text.begin(), text.end()); }

OstrelError upload_error(std::string text) {
  // The quoted form is made first because the next statement moves text away.
  std::string debug = debug_quoted(text);
  return ostrel_error_from_kind(UploadError{InnerError{std::move(text), std::move(debug)}});
}

// The CRUD route's body for one transaction; optional members are left out rather than null.
std::string crud_body(std::string_view client_id, const CrudTransaction& tx) {
  // Client "c1" with transaction 7 and no entries gives
  // {"client_id":"c1","transaction_id":7,"entries":[]}.
  json::Writer w;
  w.begin_object().key("client_id").string(client_id).key("transaction_id").integer(tx.transaction_id());
  w.key("entries").begin_array();
  for (const CrudEntry& entry : tx.entries()) write_crud_entry_json(entry, w);
  w.end_array().end_object();
  return w.take();
}

runtime::Task<Result<std::string>> read_client_id(SyncDatabase database) {
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease reader, co_await acquire_connection(database, false));
  QUORVEL_CO_TRY_ASSIGN(Statement stmt, prepare_statement(reader.connection(), "SELECT ostrel_client_id()"));
  // Only a row counts as success: SQLITE_DONE, meaning no row, is returned as an error too.
  if (const int rc = sqlite3_step(stmt.get()); rc != SQLITE_ROW) co_return std::unexpected(raw_sqlite_error(rc));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt.get(), 0));
  if (text == nullptr) co_return std::unexpected(raw_sqlite_error(5000));
  // Copies the text while the statement is still alive, because SQLite owns the buffer and frees
  // it with the statement. The byte count is asked for after the text, so it measures the UTF-8
  // form.
  co_return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)));
}

// Counts the call as dropped unless it reaches its end.
struct DropWatch {
  // Destroying a suspended coroutine runs the destructors of its locals, which is how a cancelled
  // call gets counted. Each normal exit must therefore set ended first, and the counter must
  // outlive the coroutine.
  std::atomic<int>* cancelled;
  bool ended = false;
  ~DropWatch() {
    if (!ended) ++*cancelled;
  }
};

}  // namespace

std::expected<std::shared_ptr<DevBackendConnector>, std::string> DevBackendConnector::sign_in(
    std::string api_url, std::string sync_url, DevBackendAccount account) {
  std::shared_ptr<HttpClient> http = make_http_client();
  std::string body = "{\"phone\":";
  // Quoting through the JSON helper escapes the value, so a quote or backslash in it cannot break
  // the body.
  json::append_quoted(body, account.phone);
  body += ",\"pin\":";
  json::append_quoted(body, account.pin);
  body += "}";
  HttpRequest request("POST", api_url + "/api/auth/pin-login", {{"Content-Type", "application/json"}}, bytes_of(body));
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
    : api_url_(std::move(api_url)),
      api_token_(std::move(api_token)),
      http_(std::move(http)),
      endpoint_(std::move(sync_url)) {}

runtime::Task<Result<SyncCredentials>> DevBackendConnector::fetch_sync_credentials() {
  ++calls_;
  // Set up before the first suspension, so a call dropped while hanging is counted as well.
  DropWatch watch{&cancelled_};
  while (hang_.load()) co_await runtime::sleep(std::chrono::milliseconds(5));
  std::string endpoint;
  {
    std::lock_guard guard(lock_);
    // A set failure is returned before any request is made, and counts as an ended call rather
    // than a dropped one.
    if (failure_) {
      watch.ended = true;
      co_return std::unexpected(*failure_);
    }
    // Taken before the token request, so a set_endpoint made while that request is in flight
    // applies from the next call.
    endpoint = endpoint_;
  }
  HttpRequest request("GET", api_url_ + "/api/ostrel/token", {{"Authorization", "JWT " + api_token_}});
  Result<Reply> reply = co_await send(http_, std::move(request));
  // Nothing below suspends, so from here the call can no longer be dropped, and even an error
  // reply counts as ended.
  watch.ended = true;
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->status != 200) co_return std::unexpected(ostrel_error_from_kind(UnexpectedStatusCode{reply->status}));
  std::optional<std::string> token = text_member(reply->body, "token");
  if (!token)
    co_return std::unexpected(ostrel_error_from_kind(SyncServiceResponseParsing{"token reply without a token"}));
  {
    std::lock_guard guard(lock_);
    last_token_ = *token;
  }
  co_return SyncCredentials(std::move(endpoint), std::move(*token));
}

runtime::Task<Status> DevBackendConnector::upload_data() {
  ++upload_calls_;
  DropWatch watch{&uploads_cancelled_};
  // Read afresh every 5 ms while hanging, so changing the mode lets a parked call go on. Once out
  // of the loop, the call keeps this copy to its end.
  UploadMode mode;
  for (;;) {
    {
      std::lock_guard guard(lock_);
      mode = upload_mode_;
    }
    if (mode.kind != UploadMode::Kind::kHang) break;
    co_await runtime::sleep(std::chrono::milliseconds(5));
  }
  // Only now, not while hanging: a hanging call that held the database would keep its actors (and
  // with them this call) alive after the last user let go of it.
  std::optional<SyncDatabase> database;
  {
    std::lock_guard guard(lock_);
    std::shared_ptr<SyncCoordinator> coordinator = coordinator_.lock();
    std::shared_ptr<DatabaseState> state = state_.lock();
    // Both halves must still be alive; if either is gone, database stays empty.
    if (coordinator && state) database.emplace(std::move(coordinator), std::move(state));
  }
  // Checked before the database, so the chosen failure is reported even when there is none.
  if (mode.kind == UploadMode::Kind::kFail) {
    watch.ended = true;
    co_return std::unexpected(upload_error(mode.failure));
  }
  if (!database) {
    watch.ended = true;
    co_return std::unexpected(upload_error("no database to upload from"));
  }
  Status outcome = co_await upload_first_transaction(std::move(*database), mode.kind == UploadMode::Kind::kComplete);
  watch.ended = true;
  co_return outcome;
}

runtime::Task<Status> DevBackendConnector::upload_first_transaction(SyncDatabase database, bool complete_it) {
  CrudCursor cursor(database);
  QUORVEL_CO_TRY_ASSIGN(std::optional<CrudTransaction> tx, co_await next_crud_transaction(cursor));
  // An empty queue is a success, with nothing posted.
  if (!tx) co_return Status();
  QUORVEL_CO_TRY_ASSIGN(std::string client_id, co_await read_client_id(database));
  std::string body = crud_body(client_id, *tx);
  {
    std::lock_guard guard(lock_);
    // Recorded before sending, so posted_bodies also shows a body whose request fails or never
    // gets an answer.
    posted_.push_back(body);
  }
  HttpRequest request("POST", api_url_ + "/api/ostrel/crud",
                      {{"Authorization", "JWT " + api_token_}, {"Content-Type", "application/json"}}, bytes_of(body));
  QUORVEL_CO_TRY_ASSIGN(Reply reply, co_await send(http_, std::move(request)));
  if (reply.status != 200) {
    co_return std::unexpected(upload_error("the CRUD route answered " + std::to_string(reply.status)));
  }
  // Reports success although the transaction has not been completed, which lets a test see how the
  // client handles an upload that leaves its queue as it was.
  if (!complete_it) co_return Status();
  // Reached only after a 200, so a refused or failed post never completes the transaction.
  co_return co_await complete(std::move(*tx), std::nullopt);
}

// The members are weak pointers, so the connector does not keep the database alive after its last
// user releases it.
void DevBackendConnector::set_database(const SyncDatabase& database) {
  std::lock_guard guard(lock_);
  coordinator_ = database.coordinator();
  state_ = database.state();
}

void DevBackendConnector::set_upload_mode(UploadMode mode) {
  std::lock_guard guard(lock_);
  upload_mode_ = std::move(mode);
}

std::vector<std::string> DevBackendConnector::posted_bodies() const {
  std::lock_guard guard(lock_);
  return posted_;
}

// Passing nullopt clears the failure; a fetch already past its check is not affected.
void DevBackendConnector::set_failure(std::optional<OstrelError> failure) {
  std::lock_guard guard(lock_);
  failure_ = std::move(failure);
}

void DevBackendConnector::set_endpoint(std::string endpoint) {
  std::lock_guard guard(lock_);
  endpoint_ = std::move(endpoint);
}

// A failed fetch leaves the earlier token in place, so this is the last one received, not the last
// one asked for.
std::string DevBackendConnector::last_token() const {
  std::lock_guard guard(lock_);
  return last_token_;
}

}  // namespace test_support
