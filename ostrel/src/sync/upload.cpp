// The upload pass: the connector is handed the queue until it has emptied it, then a write
// checkpoint from the sync service becomes the local target, so that the download side knows when
// the service has seen every uploaded change.
//
// No lease is held across an await of the connector or the service: the write checkpoint's target
// is only stored when the queue's sequence is still what it was before the request, which is what
// tells that no local write slipped in while nothing was locked.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "http/error.hpp"
#include "runtime/event.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "ostrel/log.hpp"
#include "sync/records.hpp"
#include "sync/coordinator.hpp"
#include "sync/stream.hpp"
#include "sync/upload.hpp"
#include "url/url.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kDelayWarning =
    "\nPotentially previously uploaded CRUD entries are still present in the upload queue.\n"
    "Make sure to handle uploads and complete CRUD transactions or batches by calling and awaiting their\n"
    "`complete()` method.\n"
    "The next upload iteration will be delayed.";
static_assert(kDelayWarning.size() == 248);

void log_text(LogLevel level, std::string_view text) {
  if (log_enabled(level)) log(level, kUploadTarget, text);
}

OstrelError reply_too_large() {
  return OstrelError(SyncServiceResponseParsing{"write-checkpoint reply larger than 1 MiB"});
}

// A value of the queue's sequence as the debug record shows it; a row that has gone shows as none.
std::string sequence_text(std::optional<std::int64_t> sequence) {
  return sequence ? std::to_string(*sequence) : std::string("none");
}

// The target as the engine stores it, read inside a transaction that is rolled back; with the
// pending target also the queue's sequence, which the request compares against afterwards. Absent
// when there is nothing to ask the service for.
runtime::Task<Result<std::optional<std::int64_t>>> pending_target_sequence(std::shared_ptr<DatabaseState> state) {
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await acquire_connection(state, /*write=*/false));
  sqlite3* db = lease.connection();
  QUORVEL_CO_TRY_ASSIGN(TransactionGuard transaction, begin_transaction(db));
  QUORVEL_CO_TRY_ASSIGN(std::optional<std::int64_t> target, update_target_checkpoint(db, std::nullopt));
  std::optional<std::int64_t> sequence;
  if (target == kPendingTarget) {
    QUORVEL_CO_TRY_ASSIGN(sequence, read_crud_sequence(db));
  }
  transaction.rollback_if_open();
  lease.release();
  co_return sequence;
}

Result<std::string> read_client_id(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement statement, prepare_statement(db, "SELECT ostrel_client_id()"));
  sqlite3_stmt* stmt = statement.get();
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_DONE) fatal("Expected row");
  if (rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
  if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return std::unexpected(raw_sqlite_error(5000));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  if (text == nullptr) return std::unexpected(raw_sqlite_error(SQLITE_NOMEM));  // the conversion failed
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
}

runtime::Task<Result<std::string>> client_id(std::shared_ptr<DatabaseState> state) {
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await acquire_connection(state, /*write=*/false));
  Result<std::string> id = read_client_id(lease.connection());
  lease.release();
  co_return id;
}

Result<std::string> write_checkpoint_url(std::string_view endpoint, std::string_view id) {
  QUORVEL_TRY_ASSIGN(std::string url, resolve_service_url(endpoint, "write-checkpoint2.json"));
  if (const std::size_t end = url.find_first_of("?#"); end != std::string::npos) url.resize(end);
  // As setting the query of a special URL encodes it.
  url += "?client_id=";
  url += url::percent_encode(id, url::EncodeSet::SpecialQuery);
  return url;
}

// Ends once the upload clock has counted `limit` past `start`; a pause holds it back.
runtime::Task<void> run_out(std::shared_ptr<DatabaseState> state, std::chrono::nanoseconds start,
                            std::chrono::nanoseconds limit) {
  const UploadClock& clock = state->upload_clock;
  for (;;) {
    runtime::EventListener changed = clock.listen();
    const UploadClock::Reading now = clock.read();
    const std::chrono::nanoseconds left = limit - (now.counted - start);
    if (now.paused) {
      co_await changed.wait();
    } else if (left <= left.zero()) {
      co_return;
    } else {
      (void)co_await runtime::select(runtime::SelectOrder::kPriority, changed, runtime::Deadline::after(left));
    }
  }
}

// A call that outlasts the upload time limit is cancelled, which abandons its request, and fails.
template <class R>
runtime::Task<R> within_time_limit(runtime::Task<R> call, std::shared_ptr<DatabaseState> state,
                                   OstrelErrorKind timed_out) {
  const std::chrono::nanoseconds start = state->upload_clock.read().counted;
  runtime::AbortOnDrop<void> limit(runtime::spawn(run_out(state, start, state->upload_time_limit())));
  runtime::Task<runtime::TimeoutResult<R>> limited = runtime::with_stop(std::move(call), limit.handle());
  runtime::TimeoutResult<R> done = co_await std::move(limited);
  if (!done) co_return std::unexpected(ostrel_error_from_kind(std::move(timed_out)));
  co_return std::move(*done);
}

std::string limit_text(const std::shared_ptr<DatabaseState>& state) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state->upload_time_limit()).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The whole body, refused (unread, or dropped as soon as it grows too large) past the bound.
runtime::Task<Result<http::Bytes>> read_reply(HttpResponse& response) {
  if (response.content_length && *response.content_length > kMaxWriteCheckpointReply) {
    co_return std::unexpected(reply_too_large());
  }
  http::Bytes bytes;
  if (response.content_length) bytes.reserve(static_cast<std::size_t>(*response.content_length));
  if (!response.body) co_return bytes;
  for (;;) {
    std::optional<Result<http::Bytes>> item = co_await response.body->next();
    if (!item) co_return bytes;
    if (!*item) co_return std::unexpected(item->error());
    const http::Bytes& chunk = **item;
    if (chunk.size() > kMaxWriteCheckpointReply - bytes.size()) co_return std::unexpected(reply_too_large());
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  }
}

runtime::Task<Result<std::int64_t>> fetch_write_checkpoint(const std::shared_ptr<DatabaseState>& state,
                                                           BackendConnector& connector, std::string id) {
  QUORVEL_CO_TRY_ASSIGN(SyncCredentials credentials, co_await connector.fetch_sync_credentials());
  QUORVEL_CO_TRY_ASSIGN(std::string url, write_checkpoint_url(credentials.endpoint, id));
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Authorization", "Token " + credentials.token);
  headers.emplace_back("Accept", "application/json");
  credentials.token.clear();  // not needed once the header holds it
  HttpRequest request(std::string("GET"), std::move(url), std::move(headers));
  runtime::Task<Result<HttpResponse>> sent = state->environment.http->send_request(std::move(request));
  QUORVEL_CO_TRY_ASSIGN(HttpResponse response, co_await std::move(sent));
  QUORVEL_CO_TRY(check_response_status(response.status));  // the body of a refusal is not read
  QUORVEL_CO_TRY_ASSIGN(http::Bytes body, co_await read_reply(response));
  response.body.reset();
  json::Result<WriteCheckpointResponse> reply = read_write_checkpoint_response(body);
  if (!reply) co_return std::unexpected(json_conversion_error(reply.error()));
  co_return reply->data.write_checkpoint;
}

// Stores the checkpoint as the target unless the queue has been written to since `sequence_before`
// was read: then the target stays pending and a later pass asks again.
Status store_target(sqlite3* db, std::int64_t checkpoint, std::int64_t sequence_before) {
  QUORVEL_TRY_ASSIGN(TransactionGuard transaction, begin_transaction(db));
  QUORVEL_TRY_ASSIGN(std::optional<std::int64_t> first, read_first_crud_id(db));
  if (first) {
    log_text(LogLevel::kWarning, "ot_crud is not empty, won't advance target");
    return {};
  }
  QUORVEL_TRY_ASSIGN(std::optional<std::int64_t> sequence_now, read_crud_sequence(db));
  if (sequence_now != sequence_before) {
    if (log_enabled(LogLevel::kDebug)) {
      log_text(LogLevel::kDebug, "Sequence on ot_crud changed while fetching checkpoint. From " +
                                     std::to_string(sequence_before) + " to " + sequence_text(sequence_now));
    }
    return {};
  }
  QUORVEL_TRY(update_target_checkpoint(db, checkpoint));
  return commit_transaction(std::move(transaction));
}

runtime::Task<Status> write_checkpoint(const std::shared_ptr<DatabaseState>& state, BackendConnector& connector,
                                       std::int64_t sequence_before) {
  QUORVEL_CO_TRY_ASSIGN(std::string id, co_await client_id(state));
  OstrelErrorKind timed_out =
      Http{http::Error(http::ErrorKind::kTransport, "no write checkpoint within " + limit_text(state))};
  // The limit is the credentials' and the service's: the leases on either side of it wait for the
  // pool, which a download apply may hold for longer.
  runtime::Task<Result<std::int64_t>> fetching =
      within_time_limit(fetch_write_checkpoint(state, connector, std::move(id)), state, std::move(timed_out));
  QUORVEL_CO_TRY_ASSIGN(std::int64_t checkpoint, co_await std::move(fetching));
  if (log_enabled(LogLevel::kInfo)) {
    log_text(LogLevel::kInfo, "Updating target to checkpoint " + std::to_string(checkpoint));
  }
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await acquire_connection(state, /*write=*/true));
  Status stored = store_target(lease.connection(), checkpoint, sequence_before);
  lease.release();
  co_return stored;
}

runtime::Task<Result<std::optional<std::int64_t>>> first_queued_id(std::shared_ptr<DatabaseState> state) {
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await acquire_connection(state, /*write=*/false));
  Result<std::optional<std::int64_t>> id = read_first_crud_id(lease.connection());
  lease.release();
  co_return id;
}

// One attempt: true once the queue was found empty and the target dealt with, false when the
// connector uploaded and the queue is to be looked at again.
runtime::Task<Result<bool>> attempt(const std::shared_ptr<DatabaseState>& state, BackendConnector& connector,
                                    std::optional<std::int64_t>& last_handed_id) {
  QUORVEL_CO_TRY_ASSIGN(std::optional<std::int64_t> first, co_await first_queued_id(state));
  if (first) {
    state->status.upload_started();
    // The same oldest entry as after the last successful call: the connector reported success
    // without completing it, and handing it over again at once would upload it in a loop.
    if (last_handed_id == first) {
      log_text(LogLevel::kWarning, kDelayWarning);
      co_return std::unexpected(
          ostrel_error_from_kind(ArgumentError{"Delaying due to previously encountered CRUD item."}));
    }
    last_handed_id = first;
    const std::string text = "no answer within " + limit_text(state);
    OstrelErrorKind timed_out = UploadError{InnerError{text, "TimedOut(" + debug_quoted(text) + ")"}};
    runtime::Task<Status> uploading = within_time_limit(connector.upload_data(), state, std::move(timed_out));
    QUORVEL_CO_TRY(co_await std::move(uploading));
    co_return false;
  }
  QUORVEL_CO_TRY_ASSIGN(std::optional<std::int64_t> sequence_before, co_await pending_target_sequence(state));
  if (sequence_before) {
    runtime::Task<Status> checkpointing = write_checkpoint(state, connector, *sequence_before);
    QUORVEL_CO_TRY(co_await std::move(checkpointing));
  }
  co_return true;
}

}  // namespace

runtime::Task<UploadPassParts> upload_iteration(UploadPassParts parts, std::shared_ptr<DatabaseState> state) {
  std::optional<std::int64_t> last_handed_id;
  for (;;) {
    Result<bool> done = false;
    if (parts.connector) {
      done = co_await attempt(state, *parts.connector, last_handed_id);
    } else {
      done = std::unexpected(ostrel_error_from_kind(ArgumentError{"No backend connector to upload with"}));
    }
    if (done && *done) break;
    if (done) continue;
    last_handed_id.reset();
    if (log_enabled(LogLevel::kInfo)) {
      log_text(LogLevel::kInfo, "CRUD uploads failed, will retry, " + done.error().display());
    }
    state->status.upload_failed(done.error());
    co_await retry_wait(state);
  }
  co_await completed_upload(state);
  co_return parts;
}

}  // namespace ostrel::client
