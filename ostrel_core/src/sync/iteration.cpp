/*
 * Turns each control request into a list of instructions for the caller by driving one resumable
 * iteration a single event at a time. push_event manages the iteration's lifetime: it creates one
 * on start, passes events to resume, and drops the iteration once resume reports an end or an
 * error. The steps share one IterationState and append their answers to the call's EventCell,
 * which lasts only for that call. Initialization has to come first, because it records the opened
 * streams and local bucket names that later events are compared against.
 */
#include "sync/iteration.hpp"

#include <utility>

#include "base/fatal.hpp"
#include "base/overload.hpp"
#include "base/try.hpp"
#include "functions.hpp"
#include "sync/line_handling.hpp"
#include "sync/stream_rows.hpp"

namespace ostrel::core {
namespace {

// An empty optional means the iteration goes on. Both false and true mean it has ended and differ
// only in hide_disconnect, so test has_value(), not the bool.
constexpr std::optional<bool> kWaiting = std::nullopt;

bool is_busy_or_locked(const CoreError& error) {
  if (error.kind() != CoreErrorKind::kSqliteCall) return false;
  // The low byte of an extended SQLite code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff gives 5, which is SQLITE_BUSY.
  const int primary = error.sqlite_code() & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

SyncIterationHolder::SyncIterationHolder(sqlite3* db, ConnectionState* state, std::shared_ptr<BucketStorage> storage)
    : db_(db), state_(state), storage_(std::move(storage)) {}

// Defined here because the holder's header only forward-declares SyncIteration, and unique_ptr
// needs the complete type to delete it.
SyncIterationHolder::~SyncIterationHolder() = default;

SyncIteration::SyncIteration(StartSyncStream start, std::shared_ptr<BucketStorage> storage,
                             ConnectionState* connection_state, sqlite3* db)
    : s_{std::move(start), std::move(storage), connection_state, db, {}, {}, nullptr, {}} {}

CoreResult<void> SyncIteration::initialize(EventCell& cell) {
  QUORVEL_TRY_ASSIGN(auto persisted, read_persisted_status(s_.db));
  s_.status.begin_iteration_status(std::move(persisted), cell.instructions);

  QUORVEL_TRY_ASSIGN(auto buckets, list_bucket_requests(s_.db));
  std::vector<std::string> local_names;
  local_names.reserve(buckets.size());
  // The names are copied now because the bucket list is moved into the request below.
  for (const BucketRequest& b : buckets) local_names.push_back(b.name);

  QUORVEL_TRY(refresh_stream_expiry(*s_.storage, *s_.start.active_streams));
  QUORVEL_TRY_ASSIGN(auto pruned, prune_stream_subscriptions(*s_.storage, s_.start.include_defaults));

  QUORVEL_TRY_ASSIGN(auto client_id, read_client_id(s_.db));

  std::optional<CheckpointRequest> checkpoint_request;
  if (s_.start.checkpoint_mode == CheckpointMode::kRequests) {
    QUORVEL_TRY_ASSIGN(auto id, initial_request_id(s_.db));
    // client_id is copied here and moved only afterwards, since the stream request needs it too.
    checkpoint_request = CheckpointRequest{client_id, id};
  }

  EstablishSyncStream establish;
  establish.request.buckets = std::move(buckets);
  establish.request.client_id = std::move(client_id);
  // A moved-from optional still counts as holding a value; exchange leaves the stored start
  // options empty instead.
  establish.request.parameters = std::exchange(s_.start.parameters, std::nullopt);
  establish.request.streams = pruned.request;
  establish.request.app_metadata = std::exchange(s_.start.app_metadata, std::nullopt);
  establish.checkpoint_request = std::move(checkpoint_request);
  cell.instructions.push_back(Instruction{std::move(establish)});

  // The opened streams are kept so that later prune results can be compared with them. The null
  // checkpoint makes the first checkpoint line fall back on the local bucket names.
  s_.target = TargetState{std::move(local_names), std::move(pruned.request), std::move(pruned.ids), nullptr};
  return {};
}

CoreResult<std::optional<bool>> SyncIteration::on_line(EventCell& cell) {
  LineEvent line = std::holds_alternative<TextLine>(cell.event) ? LineEvent(std::get<TextLine>(cell.event))
                                                                : LineEvent(std::get<BinaryLine>(cell.event));
  auto flow = handle_received_line(s_, cell, line);
  if (!flow) {
    // Only busy and locked errors leave the iteration alive; any other error is returned and makes
    // push_event drop it.
    if (!is_busy_or_locked(flow.error())) return fail(std::move(flow).error());
    // The caller rolls back; the iteration keeps what it had reached and waits.
    cell.deferred_error = std::move(flow).error();
    s_.status.emit_status_if_changed(cell.instructions);
    return kWaiting;
  }
  if (const auto* end = std::get_if<LineEnd>(&*flow)) return end->hide_disconnect;
  s_.status.emit_status_if_changed(cell.instructions);
  return kWaiting;
}

CoreResult<std::optional<bool>> SyncIteration::on_subscriptions_updated(const StreamKeyList& keys) {
  QUORVEL_TRY(refresh_stream_expiry(*s_.storage, *keys));
  QUORVEL_TRY_ASSIGN(auto pruned, prune_stream_subscriptions(*s_.storage, s_.start.include_defaults));
  // The requests are compared by value. If they are equal, the connection stays open and only the
  // list of keys to keep refreshed is replaced.
  if (*pruned.request == *s_.target.opened_streams) {
    s_.start.active_streams = keys;
    return kWaiting;
  }
  // The client reconnects at once with the new streams.
  return true;
}

CoreResult<std::optional<bool>> SyncIteration::resume(EventCell& cell) {
  if (!initialized_) {
    if (!std::holds_alternative<Initialize>(cell.event)) {
      return fail(error_invalid_argument("first event must initialize"));
    }
    initialized_ = true;
    QUORVEL_TRY(initialize(cell));
    return kWaiting;
  }
  using Step = CoreResult<std::optional<bool>>;
  // Each handler answers with waiting, an end or an error. A refreshed token ends the iteration
  // with hide_disconnect true, while a stop or a lost connection ends it with false.
  return std::visit(
      base::Overload{
          [&](const Initialize&) -> Step { base::fatal("Initialize should only be emited once"); },
          [&](const Stop&) -> Step {
            s_.status.mark_disconnected(cell.instructions);
            return false;
          },
          [&](const TokenRefreshed&) -> Step { return true; },
          [&](const UploadCompleted&) -> Step {
            // Unlike in on_line, a busy or locked database is not deferred here: any error from
            // the retry ends the iteration.
            QUORVEL_TRY(retry_pending_checkpoint(s_, cell));
            return kWaiting;
          },
          [&](const ConnectionEstablished&) -> Step {
            s_.status.mark_connected();
            s_.status.emit_status_if_changed(cell.instructions);
            return kWaiting;
          },
          [&](const ConnectionEnded&) -> Step {
            s_.status.mark_disconnected(cell.instructions);
            return false;
          },
          [&](const TextLine&) -> Step { return on_line(cell); },
          [&](const BinaryLine&) -> Step { return on_line(cell); },
          [&](const SubscriptionsUpdated& updated) -> Step { return on_subscriptions_updated(updated.keys); },
      },
      cell.event);
}

CoreResult<std::vector<Instruction>> push_event(SyncIterationHolder& holder, SyncControlRequest request) {
  std::unique_ptr<SyncIteration>& running = holder.iteration();
  if (auto* start = std::get_if<StartRequest>(&request)) {
    if (running) {
      // Stopped as for a stop request; what stopping says is not the new iteration's answer.
      auto dropped = push_event(holder, StopRequest{});
      (void)dropped;
    }
    auto iteration =
        std::make_unique<SyncIteration>(std::move(start->start), holder.storage(), holder.state(), holder.db());
    EventCell cell{Initialize{}, {}, std::nullopt};
    // A failed initialization returns before the holder is assigned, so it leaves no iteration
    // running, not even the one that was stopped above.
    QUORVEL_TRY_ASSIGN(auto step, iteration->resume(cell));
    if (step.has_value()) base::fatal("Stream client aborted initialization");
    running = std::move(iteration);
    return std::move(cell.instructions);
  }
  if (std::holds_alternative<StopRequest>(request)) {
    if (!running) return std::vector<Instruction>();
    EventCell cell{Stop{}, {}, std::nullopt};
    // Handling a stop cannot fail and always ends the iteration.
    auto step = running->resume(cell);
    // The iteration is dropped before the result is checked, so the holder is empty whatever the
    // stop returned.
    running.reset();
    QUORVEL_TRY(step);
    cell.instructions.push_back(Instruction{CloseSyncStream{false}});
    return std::move(cell.instructions);
  }
  if (!running) return fail(error_invalid_state("No iteration is active"));
  EventCell cell{std::move(std::get<EventRequest>(request).event), {}, std::nullopt};
  auto step = running->resume(cell);
  if (!step) {
    running.reset();
    return fail(std::move(step).error());
  }
  // The close instruction goes last, after whatever the event itself produced. For example, a
  // refreshed token yields CloseSyncStream with hide_disconnect true.
  if (step->has_value()) {
    cell.instructions.push_back(Instruction{CloseSyncStream{**step}});
    running.reset();
  }
  // The error becomes the result of this call, but the holder keeps the iteration, so the next
  // event reaches it with its state intact.
  if (cell.deferred_error) return fail(std::move(*cell.deferred_error));
  return std::move(cell.instructions);
}

}  // namespace ostrel::core
