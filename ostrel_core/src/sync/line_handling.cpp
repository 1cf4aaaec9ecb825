// What the running iteration does with each decoded sync line: it keeps the target checkpoint,
// deletes the local buckets that leave it, stores data lines, validates and applies a checkpoint
// once the service says it is complete, and keeps a checkpoint that local changes blocked until
// the next completed upload.
#include "sync/line_handling.hpp"

#include <set>

#include "base/try.hpp"
#include "base/overload.hpp"
#include "sync/binary_line.hpp"
#include "sync/checkpoint.hpp"
#include "sync/line_records.hpp"
#include "sync/oplog.hpp"
#include "sync/stream_resolution.hpp"
#include "sync/stream_rows.hpp"

namespace ostrel::core {
namespace {

// Written when a full checkpoint carrying a write checkpoint is applied, whether directly or on
// retry after an upload. Partial checkpoints leave it alone.
constexpr std::string_view kLastAppliedKey = "last_applied_checkpoint_request_id";

void log(EventCell& cell, LogSeverity severity, std::string line) {
  cell.instructions.push_back(Instruction{LogLine{severity, std::move(line)}});
}

// A new target: its download progress (resetting counters the checkpoint contradicts), its
// streams resolved against the stored subscriptions, then the status and the tracked target.
CoreResult<LineFlow> start_tracking(IterationState& s, EventCell& cell,
                                    std::shared_ptr<const TargetCheckpoint> target) {
  // The steps that can fail run before the target is replaced. If one of them meets a busy
  // database, the iteration therefore still tracks the previous checkpoint while it waits.
  std::vector<BucketTarget> targets;
  targets.reserve(target->buckets.size());
  for (const auto& [name, b] : target->buckets) targets.push_back({name, b.count, b.priority});
  QUORVEL_TRY_ASSIGN(auto progress, compute_bucket_progress(targets, *s.storage));
  if (progress.inconsistent) {
    QUORVEL_TRY(reset_bucket_counters(s.db));
  }
  QUORVEL_TRY_ASSIGN(auto streams, resolve_streams(*s.storage, *target, s.target.requested_ids, cell.instructions));
  s.status.set_checkpoint_progress(std::move(progress.buckets), std::move(streams));
  s.status.emit_status_if_changed(cell.instructions);
  // A newer target supersedes a blocked one. Without this reset, a later upload could apply a
  // checkpoint the service has already replaced.
  s.pending_checkpoint.reset();
  s.target.checkpoint = std::move(target);
  if (s.start.diagnostics) report_bucket_states(s.status.status().downloading, cell.instructions);
  return LineFlow(LineContinue{});
}

// Validates the target and, once it is applied, stamps the sync time on the streams it covers. An
// empty `partial` means the whole checkpoint; a value limits the work to that priority. Blocked
// and failed outcomes are returned unchanged for the caller to interpret.
CoreResult<ValidationOutcome> apply_target(IterationState& s, const TargetCheckpoint& target,
                                           std::optional<std::int32_t> partial) {
  if (s.connection_state == nullptr) return fail(CoreError::internal(ErrorCause::unspecified()));
  QUORVEL_TRY_ASSIGN(auto outcome,
                     validate_checkpoint(*s.storage, *s.connection_state, target, partial, s.start.schema.raw_tables));
  const auto* applied = std::get_if<ValidationApplied>(&outcome);
  if (applied == nullptr || s.status.status().streams.empty()) return outcome;

  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(prepare(s.db, "UPDATE ot_stream_subscriptions SET last_synced_at = ?2 WHERE id = ?1")));
  // The loop takes references so that the in-memory status gets the same time as the table row,
  // and the caller's next status emission can show it.
  for (ActiveStreamSubscription& stream : s.status.status().streams) {
    // A smaller number is a higher priority. With partial = 1, streams of priority 0 and 1 are
    // stamped, while a stream of priority 2 or without a priority waits for the full checkpoint.
    if (partial && (!stream.priority || *stream.priority > *partial)) continue;
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt.get(), 1, stream.id)));
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt.get(), 2, applied->at)));
    QUORVEL_TRY(run_to_end(stmt.get()));
    stream.last_synced_at = applied->at;
  }
  return outcome;
}

// Shared ending for a full checkpoint, applied directly or on retry. DidCompleteSync is sent even
// without a request id, and it precedes the status update in the answer.
CoreResult<void> finish_applied_checkpoint(IterationState& s, EventCell& cell, std::optional<std::int64_t> request_id,
                                           std::int64_t at) {
  if (request_id) log(cell, LogSeverity::kDebug, "Applied checkpoint request id " + std::to_string(*request_id));
  cell.instructions.push_back(Instruction{DidCompleteSync{request_id}});
  s.status.record_checkpoint_applied(at, request_id);
  s.status.emit_status_if_changed(cell.instructions);
  return {};
}

// Replaces the target with the complete bucket list of the line and deletes the local buckets it
// no longer names. If a and b were tracked and the line lists b and c, only a is deleted.
CoreResult<LineFlow> on_checkpoint(IterationState& s, EventCell& cell, const Checkpoint& line) {
  std::set<std::string> to_delete;
  if (s.target.checkpoint) {
    for (const auto& entry : s.target.checkpoint->buckets) to_delete.insert(entry.first);
  } else {
    // Before the first checkpoint nothing is tracked yet, so the buckets found locally at the
    // start are the candidates for deletion.
    to_delete.insert(s.target.local_bucket_names.begin(), s.target.local_bucket_names.end());
  }
  auto target = std::make_shared<TargetCheckpoint>();
  target->last_op_id = line.last_op_id;
  target->write_checkpoint = line.write_checkpoint;
  for (const BucketChecksum& b : line.buckets) {
    // If the line repeats a bucket name, its last entry wins.
    target->buckets.insert_or_assign(b.bucket, to_owned_bucket_checksum(b));
    to_delete.erase(b.bucket);
  }
  target->streams = line.streams;
  // Deletion comes before start_tracking, which computes download progress from the same storage.
  QUORVEL_TRY(delete_buckets(s.db, to_delete));
  return start_tracking(s, cell, std::move(target));
}

CoreResult<LineFlow> on_checkpoint_diff(IterationState& s, EventCell& cell, const CheckpointDiff& line) {
  if (!s.target.checkpoint)
    return fail(
        CoreError::sync_protocol("Received checkpoint_diff without previous checkpoint", ErrorCause::unspecified()));
  // The diff is applied to a copy because the current target is shared as const and may also be
  // the pending checkpoint. The copy carries over the resolved streams' source data, which a diff
  // line does not replace here.
  auto target = std::make_shared<TargetCheckpoint>(*s.target.checkpoint);
  // Removals run before updates, so a name in both lists stays in the target. Starting from a and
  // b, removing a and updating b and c gives b and c.
  for (const std::string& name : line.removed_buckets) target->buckets.erase(name);
  for (const BucketChecksum& b : line.updated_buckets)
    target->buckets.insert_or_assign(b.bucket, to_owned_bucket_checksum(b));
  target->last_op_id = line.last_op_id;
  target->write_checkpoint = line.write_checkpoint;
  QUORVEL_TRY(delete_buckets(s.db, line.removed_buckets));
  return start_tracking(s, cell, std::move(target));
}

// Applies the whole tracked checkpoint. An applied or blocked result keeps the stream open, while
// a failed validation ends the iteration with hide_disconnect false.
CoreResult<LineFlow> on_complete(IterationState& s, EventCell& cell) {
  if (!s.target.checkpoint)
    return fail(CoreError::sync_protocol("Received checkpoint complete without previous checkpoint",
                                         ErrorCause::unspecified()));
  std::shared_ptr<const TargetCheckpoint> target = s.target.checkpoint;
  QUORVEL_TRY_ASSIGN(auto outcome, apply_target(s, *target, std::nullopt));
  if (const auto* applied = std::get_if<ValidationApplied>(&outcome)) {
    log(cell, LogSeverity::kDebug, "Validated and applied checkpoint");
    // Without a write checkpoint the stored id keeps its earlier value, and the completion is
    // reported without an id.
    if (target->write_checkpoint) {
      QUORVEL_TRY(write_kv_integer(s.db, kLastAppliedKey, *target->write_checkpoint));
    }
    QUORVEL_TRY(finish_applied_checkpoint(s, cell, target->write_checkpoint, applied->at));
    return LineFlow(LineContinue{});
  }
  if (std::holds_alternative<ValidationBlocked>(outcome)) {
    log(cell, LogSeverity::kInfo,
        "Could not apply checkpoint due to local data. Will retry at completed upload or next "
        "checkpoint.");
    // Kept for retry_pending_checkpoint; start_tracking discards it if another checkpoint or diff
    // arrives first.
    s.pending_checkpoint = target;
    return LineFlow(LineContinue{});
  }
  log(cell, LogSeverity::kWarning,
      "Could not apply checkpoint, " + describe_validation_result(std::get<ValidationFailed>(outcome).failures));
  return LineFlow(LineEnd{false});
}

// Applies only the buckets up to the line's priority. It neither records a request id nor sends
// DidCompleteSync, since the checkpoint as a whole is still incomplete.
CoreResult<LineFlow> on_partial(IterationState& s, EventCell& cell, const CheckpointPartiallyComplete& line) {
  if (!s.target.checkpoint)
    return fail(CoreError::invalid_state("Received checkpoint complete without previous checkpoint"));
  std::shared_ptr<const TargetCheckpoint> target = s.target.checkpoint;
  QUORVEL_TRY_ASSIGN(auto outcome, apply_target(s, *target, line.priority));
  if (const auto* applied = std::get_if<ValidationApplied>(&outcome)) {
    s.status.record_partial_applied(line.priority, applied->at);
    s.status.emit_status_if_changed(cell.instructions);
    return LineFlow(LineContinue{});
  }
  // A blocked partial result is not kept for retry; the stream simply goes on to later lines.
  if (std::holds_alternative<ValidationBlocked>(outcome)) return LineFlow(LineContinue{});
  log(cell, LogSeverity::kWarning,
      "Could not apply partial checkpoint, " +
          describe_validation_result(std::get<ValidationFailed>(outcome).failures));
  return LineFlow(LineEnd{false});
}

CoreResult<LineFlow> on_data(IterationState& s, EventCell& cell, const DataLine& line, std::size_t size) {
  // Storing comes first, so a failed insert never advances the progress counters.
  QUORVEL_TRY(insert_oplog_entries(*s.storage, line, size));
  // Progress counts operations, not bytes: a line with three entries adds 3 to its bucket,
  // whatever its size.
  s.status.add_downloaded_operations(line.bucket, static_cast<std::int64_t>(line.data.size()));
  s.status.emit_status_if_changed(cell.instructions);
  if (s.start.diagnostics) {
    report_data_line_diagnostics(s.observed_schema, line, s.status.status().downloading, cell.instructions);
  }
  return LineFlow(LineContinue{});
}

// Uses the remaining token lifetime to choose between ending, asking for credentials early and
// checking the subscriptions. At 0 seconds it requests credentials as expired and ends; at 30 it
// requests them but continues; at 31 it only compares streams.
CoreResult<LineFlow> on_token_expires(IterationState& s, EventCell& cell, std::int32_t seconds) {
  QUORVEL_TRY(refresh_stream_expiry(*s.storage, *s.start.active_streams));
  if (seconds <= 0) {
    cell.instructions.push_back(Instruction{FetchCredentials{true}});
    return LineFlow(LineEnd{false});
  }
  if (seconds <= 30) {
    cell.instructions.push_back(Instruction{FetchCredentials{false}});
    return LineFlow(LineContinue{});
  }
  QUORVEL_TRY_ASSIGN(auto pruned, prune_stream_subscriptions(*s.storage, s.start.include_defaults));
  // With enough lifetime left, this line also serves as a regular check on the subscriptions. If
  // they now produce a different request, ending with hide_disconnect true lets the client reopen
  // the stream with it.
  if (*pruned.request == *s.target.opened_streams) return LineFlow(LineContinue{});
  return LineFlow(LineEnd{true});
}

CoreResult<LineFlow> handle_sync_line(IterationState& s, EventCell& cell, const ReceivedLine& received) {
  using Flow = CoreResult<LineFlow>;
  // Only data lines need the received size, which is passed on to the storage step. An unknown
  // kind of line is logged and skipped, so it does not end the stream.
  return std::visit(base::Overload{
                        [&](const Checkpoint& line) -> Flow { return on_checkpoint(s, cell, line); },
                        [&](const CheckpointDiff& line) -> Flow { return on_checkpoint_diff(s, cell, line); },
                        [&](const CheckpointComplete&) -> Flow { return on_complete(s, cell); },
                        [&](const CheckpointPartiallyComplete& line) -> Flow { return on_partial(s, cell, line); },
                        [&](const DataLine& line) -> Flow { return on_data(s, cell, line, received.size); },
                        [&](const TokenExpiresIn& line) -> Flow { return on_token_expires(s, cell, line.seconds); },
                        [&](const UnknownLine&) -> Flow {
                          log(cell, LogSeverity::kDebug, "Unknown sync line");
                          return LineFlow(LineContinue{});
                        },
                    },
                    received.line);
}

}  // namespace

CoreResult<LineFlow> handle_received_line(IterationState& state, EventCell& cell, const LineEvent& event) {
  const auto* text = std::get_if<TextLine>(&event);
  QUORVEL_TRY_ASSIGN(
      auto line, text != nullptr ? read_text_line(text->text) : read_binary_line(std::get<BinaryLine>(event).bytes));
  // A decoded line shows that the connection works, even if no ConnectionEstablished event came
  // before it. A line that fails to decode returns earlier and leaves the status as it was.
  state.status.mark_connected();
  return handle_sync_line(state, cell, line);
}

CoreResult<void> retry_pending_checkpoint(IterationState& s, EventCell& cell) {
  // Taking the checkpoint out first gives it a single attempt: it is not put back if the check
  // below rejects it or local data blocks it again.
  std::shared_ptr<const TargetCheckpoint> pending = std::move(s.pending_checkpoint);
  s.pending_checkpoint.reset();
  if (!pending) return {};
  QUORVEL_TRY_ASSIGN(auto stored, read_kv_integer(s.db, kTargetRequestKey));
  const auto& w = pending->write_checkpoint;
  // Compares the checkpoint with the stored request id. If 7 is stored, a write checkpoint of 7 or
  // 9 may be applied, but 6 or none may not. With nothing stored, it may go ahead either way.
  const bool go = w ? (!stored || *w >= *stored) : !stored;
  if (!go) return {};
  QUORVEL_TRY_ASSIGN(auto outcome, apply_target(s, *pending, std::nullopt));
  if (const auto* applied = std::get_if<ValidationApplied>(&outcome)) {
    log(cell, LogSeverity::kDebug, "Applied pending checkpoint after completed upload");
    if (w) {
      QUORVEL_TRY(write_kv_integer(s.db, kLastAppliedKey, *w));
    }
    return finish_applied_checkpoint(s, cell, w, applied->at);
  }
  // Blocked and failed validations both end up here. Unlike in on_complete, a failure only
  // produces a warning and the iteration continues.
  log(cell, LogSeverity::kWarning, "Could not apply pending checkpoint even after completed upload");
  return {};
}

}  // namespace ostrel::core
