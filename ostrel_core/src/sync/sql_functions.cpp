// ostrel_control: the operations, their payloads and their answers.
//
//   BEGIN;
//   SELECT ostrel_control('start', '{"checkpoint_mode":"requests"}');
//     -> [{"UpdateSyncStatus":...},{"EstablishSyncStream":...}]   (subtype 74: JSON)
//   SELECT ostrel_control('connection', 'established');
//   SELECT ostrel_control('target_checkpoint_request_id', NULL);   -> the stored target, or NULL
//   COMMIT;
//
// Every operation needs an open transaction. Payloads of event operations are read and checked
// before the iteration is consulted, so a bad payload is reported as such even when none runs.
#include "sync/sql_functions.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "base/try.hpp"
#include "functions.hpp"
#include "json/messages.hpp"
#include "sqlite_util.hpp"
#include "state.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/instructions.hpp"
#include "sync/iteration.hpp"
#include "sync/payloads.hpp"
#include "sync/stream_rows.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {
namespace {

constexpr std::string_view kControl = "ostrel_control";

// The value as text after SQLite's conversion; NULL reads as the empty text.
std::string_view value_text(sqlite3_value* v) {
  // The text must be asked for before the byte count: the call may convert the value, and the
  // count then belongs to the converted form. The view points into SQLite's memory, so it must not
  // be kept beyond the function call.
  const unsigned char* text = sqlite3_value_text(v);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

void result_instructions(sqlite3_context* ctx, const std::vector<Instruction>& instructions) {
  const std::string text = write_instruction_array(instructions);
  // SQLITE_TRANSIENT makes SQLite copy the bytes, which is needed because the string dies with
  // this function.
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  // The subtype is attached to the result just set. It lets SQLite's JSON functions embed the text
  // as JSON instead of quoting it as a string.
  sqlite3_result_subtype(ctx, kJsonSubtype);
}

void result_optional_int(sqlite3_context* ctx, const std::optional<std::int64_t>& v) {
  if (v) {
    sqlite3_result_int64(ctx, *v);
  } else {
    sqlite3_result_null(ctx);
  }
}

// A checkpoint request id payload: an integer, its decimal text, or NULL (none). REAL, BLOB and
// any other text are refused.
struct RequestIdPayload {
  // Separates a bad payload from NULL, which is accepted with no value. Callers must test this
  // first, because the value is empty in both cases.
  bool refused = false;
  std::optional<std::int64_t> value;
};

RequestIdPayload read_request_id(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return {false, sqlite3_value_int64(v)};
    case SQLITE_NULL: return {false, std::nullopt};
    case SQLITE_TEXT: {
      // Text goes through the project's own parser instead of SQLite's conversion, which would
      // quietly turn text such as "abc" into 0.
      auto parsed = json::parse_decimal_int64(value_text(v));
      if (!parsed) return {true, std::nullopt};
      return {false, *parsed};
    }
    default: return {true, std::nullopt};
  }
}

// Checks without setting anything up: a connection that has not dispatched a request yet has no
// holder and fails the same way as one whose iteration has ended.
CoreResult<void> require_iteration(ConnectionState& state) {
  auto holder = state.iteration_holder.borrow();
  if (!*holder || !(*holder)->has_running_iteration()) {
    return fail(error_invalid_state("No iteration is active"));
  }
  return {};
}

// Hands one request to the connection's iteration holder, setting the holder up on first use.
CoreResult<void> dispatch(sqlite3_context* ctx, ConnectionState& state, sqlite3* db, SyncControlRequest request) {
  CoreResult<std::vector<Instruction>> answer;
  {
    // The inner scope ends the mutable borrow before the answer is turned into an SQL result.
    auto cell = state.iteration_holder.borrow_mut();
    if (!*cell) {
      // If the storage cannot be obtained, the function returns before a holder exists, so the
      // next request tries the setup again.
      QUORVEL_TRY_ASSIGN(auto storage, shared_bucket_storage(state, db));
      *cell = std::make_unique<SyncIterationHolder>(db, &state, std::move(storage));
    }
    answer = push_event(**cell, std::move(request));
  }
  // On failure no result is set here; the error travels up to sql_control, which reports it.
  QUORVEL_TRY(answer);
  result_instructions(ctx, *answer);
  return {};
}

CoreResult<void> run_event(sqlite3_context* ctx, ConnectionState& state, sqlite3* db, IterationEvent event) {
  return dispatch(ctx, state, db, EventRequest{std::move(event)});
}

CoreResult<void> run_control(sqlite3_context* ctx, ConnectionState& state, sqlite3_value** argv) {
  sqlite3* db = sqlite3_context_db_handle(ctx);
  // The transaction is checked before the arguments, so outside one even an unknown operation gets
  // this error.
  if (!in_transaction(db)) return fail(error_not_in_transaction());
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    return fail(error_invalid_argument("First argument must be a string"));
  }
  const std::string_view op = value_text(argv[0]);
  sqlite3_value* payload = argv[1];

  if (op == "start") {
    StartSyncStream start;
    // Any payload that is not text, NULL included, starts with the defaults of StartSyncStream;
    // only text is parsed.
    if (sqlite3_value_type(payload) == SQLITE_TEXT) {
      auto parsed = parse_start_sync_stream(value_text(payload));
      if (!parsed) return fail(error_invalid_argument_json(parsed.error()));
      start = std::move(*parsed);
    }
    return dispatch(ctx, state, db, StartRequest{std::move(start)});
  }
  if (op == "stop") return dispatch(ctx, state, db, StopRequest{});
  if (op == "line_text") {
    // The type is tested first because value_text would convert a number or BLOB and let it
    // through as a line.
    if (sqlite3_value_type(payload) != SQLITE_TEXT) {
      return fail(error_invalid_argument("Second argument must be a string"));
    }
    return run_event(ctx, state, db, TextLine{value_text(payload)});
  }
  if (op == "line_binary") {
    if (sqlite3_value_type(payload) != SQLITE_BLOB) {
      return fail(error_invalid_argument("Second argument must be a byte array"));
    }
    // SQLite returns a null pointer for a zero-length BLOB, so that case is passed on as an empty
    // span.
    const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(payload));
    const auto size = static_cast<std::size_t>(sqlite3_value_bytes(payload));
    return run_event(
        ctx, state, db,
        BinaryLine{bytes ? std::span<const unsigned char>(bytes, size) : std::span<const unsigned char>()});
  }
  if (op == "connection") {
    // A NULL payload reads as empty text and so ends as an unknown connection event.
    const std::string_view what = value_text(payload);
    if (what == "established") return run_event(ctx, state, db, ConnectionEstablished{});
    if (what == "end") return run_event(ctx, state, db, ConnectionEnded{});
    return fail(error_invalid_argument("unknown connection event"));
  }
  if (op == "refreshed_token") return run_event(ctx, state, db, TokenRefreshed{});
  if (op == "completed_upload") return run_event(ctx, state, db, UploadCompleted{});
  if (op == "update_subscriptions") {
    // NULL reads as empty text, which is no JSON document, so an update without subscriptions has
    // to be sent as an empty list, [].
    auto keys = parse_stream_key_list(value_text(payload));
    if (!keys) return fail(error_invalid_argument_json(keys.error()));
    return run_event(ctx, state, db, SubscriptionsUpdated{std::move(*keys)});
  }
  // Bypasses dispatch: the change is written straight to storage, no running iteration is needed,
  // and the answer is NULL instead of an instruction array.
  if (op == "subscriptions") {
    QUORVEL_TRY_ASSIGN(auto storage, shared_bucket_storage(state, db));
    auto change = parse_subscription_change(value_text(payload));
    if (!change) return fail(error_invalid_argument_json(change.error()));
    QUORVEL_TRY(apply_subscription_change(*storage, *change));
    sqlite3_result_null(ctx);
    return {};
  }
  if (op == "seed_checkpoint_request_id") {
    // The iteration is required before the payload is looked at, so a bad id sent while none runs
    // gets the "No iteration is active" error.
    QUORVEL_TRY(require_iteration(state));
    const RequestIdPayload id = read_request_id(payload);
    // NULL is readable but useless as a seed, so it is refused together with malformed values.
    if (id.refused || !id.value) {
      return fail(error_invalid_argument("checkpoint request id must be an integer or integer string"));
    }
    // Negative ids and zero are tested apart only to give each its own message; the smallest id
    // that can be stored is 1.
    if (*id.value < 0) {
      return fail(error_invalid_argument("checkpoint request id must be a non-negative integer"));
    }
    if (*id.value == 0) {
      return fail(error_invalid_argument("checkpoint request id must be a positive integer"));
    }
    // This is the key that current_checkpoint_request_id reads, so that operation returns the
    // seeded id straight after this write.
    QUORVEL_TRY(write_kv_integer(db, kLastRequestedKey, *id.value));
    sqlite3_result_int64(ctx, *id.value);
    return {};
  }
  if (op == "next_checkpoint_request_id") {
    QUORVEL_TRY(require_iteration(state));
    // Drawing the next id needs both a running iteration and an earlier seed; without the seed the
    // call fails rather than counting from a made-up start.
    QUORVEL_TRY_ASSIGN(auto seeded, is_request_id_seeded(db));
    if (!seeded) return fail(error_invalid_state("Checkpoint request state has not been seeded"));
    QUORVEL_TRY_ASSIGN(auto next, next_request_id(db));
    sqlite3_result_int64(ctx, next);
    return {};
  }
  // Unlike seeding, this needs no iteration and accepts both NULL and 0. The answer is what
  // set_target_request_id returns as the previous target, not the value just passed in.
  if (op == "target_checkpoint_request_id") {
    const RequestIdPayload id = read_request_id(payload);
    if (id.refused) {
      return fail(error_invalid_argument("target checkpoint request id must be an integer, integer string, or null"));
    }
    if (id.value && *id.value < 0) {
      return fail(error_invalid_argument("target checkpoint request id must be a non-negative integer"));
    }
    QUORVEL_TRY_ASSIGN(auto previous, set_target_request_id(db, id.value));
    result_optional_int(ctx, previous);
    return {};
  }
  if (op == "current_checkpoint_request_id") {
    QUORVEL_TRY_ASSIGN(auto current, read_kv_integer(db, kLastRequestedKey));
    // NULL means that no request id has been stored, which keeps that case apart from a number.
    result_optional_int(ctx, current);
    return {};
  }
  return fail(error_invalid_argument("Unknown operation"));
}

}  // namespace

void sql_control(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  auto* state = static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  // The call may be the one that sets the iteration holder up; its state must outlive the call.
  StateRef hold(state);
  // Both outcomes end in ctx: run_control sets the result itself on success, and a failure is
  // reported under the function's name.
  if (auto r = run_control(ctx, *state, argv); !r) {
    report_function_error(ctx, kControl, std::move(r).error());
  }
}

void sql_offline_sync_status(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) {
  auto* state = static_cast<ConnectionState*>(sqlite3_user_data(ctx));
  sqlite3* db = sqlite3_context_db_handle(ctx);
  // Reads stored state only: it neither requires a transaction nor touches the iteration holder,
  // so it can answer before any sync has started on the connection. Failures carry this function's
  // own name.
  auto storage = shared_bucket_storage(*state, db);
  if (!storage) {
    return report_function_error(ctx, "ostrel_offline_sync_status", std::move(storage).error());
  }
  auto status = read_persisted_status((*storage)->db());
  if (!status) {
    return report_function_error(ctx, "ostrel_offline_sync_status", std::move(status).error());
  }
  const std::string text = download_sync_status_json(*status);
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace ostrel::core
