// The sync iteration: one attempt of the client to stay connected to the sync service, driven one
// event per ostrel_control call.
//
//   std::vector<Instruction> out = *push_event(holder, StartRequest{std::move(start)});
//   // [UpdateSyncStatus (connecting), EstablishSyncStream]
//   out = *push_event(holder, EventRequest{ConnectionEstablished{}});   // [UpdateSyncStatus]
//   out = *push_event(holder, StopRequest{});    // [UpdateSyncStatus, CloseSyncStream(false)]
//
// The iteration is a hand-written resumable procedure: resume() takes the call's EventCell, acts
// on its one event and answers whether it waits for the next event, has ended (with the
// hide_disconnect choice), or failed. Everything runs inside the caller's transaction on the
// caller's thread; the iteration's persistent effects go through the engine tables.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/diagnostics.hpp"
#include "sync/instructions.hpp"
#include "sync/control_records.hpp"
#include "sync/iteration_holder.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {

struct TargetCheckpoint;  // sync/checkpoint.hpp

struct Initialize {};
struct Stop {};
struct TokenRefreshed {};
struct UploadCompleted {};
struct ConnectionEstablished {};
struct ConnectionEnded {};
struct TextLine {
  std::string_view text;  // borrowed from the call's argument
};
struct BinaryLine {
  std::span<const unsigned char> bytes;  // borrowed from the call's argument
};
struct SubscriptionsUpdated {
  StreamKeyList keys;
};

using IterationEvent = std::variant<Initialize, Stop, TokenRefreshed, UploadCompleted, ConnectionEstablished,
                                    ConnectionEnded, TextLine, BinaryLine, SubscriptionsUpdated>;

struct StartRequest {
  StartSyncStream start;
};
struct StopRequest {};
struct EventRequest {
  IterationEvent event;
};
using SyncControlRequest = std::variant<StartRequest, StopRequest, EventRequest>;

// The exchange between push_event and the iteration for one call.
struct EventCell {
  IterationEvent event;
  std::vector<Instruction> instructions;
  // An error the call reports although the iteration keeps running (a busy or locked database
  // met while a line was handled).
  std::optional<CoreError> deferred_error;
};

// The stream part of the request that opened the iteration, which never changes during it, and
// the local bucket names read at its start. The line handling adds the target checkpoint.
struct TargetState {
  std::vector<std::string> local_bucket_names;
  std::shared_ptr<const StreamSubscriptionsRequest> opened_streams;
  std::vector<std::int64_t> requested_ids;  // the n-th belongs to the n-th subscription
  // None until the first checkpoint line; then replaced by every checkpoint and checkpoint_diff.
  std::shared_ptr<const TargetCheckpoint> checkpoint;
};

struct IterationState {
  StartSyncStream start;  // parameters and app_metadata are moved into the stream request
  std::shared_ptr<BucketStorage> storage;
  ConnectionState* connection_state;
  sqlite3* db;
  SyncStatusCell status;
  TargetState target;
  // A checkpoint that validated but that local changes kept from being applied; retried after
  // the next completed upload.
  std::shared_ptr<const TargetCheckpoint> pending_checkpoint;
  // The columns the downloaded rows carried so far; kept only when start.diagnostics asks.
  ObservedSchema observed_schema;
};

class SyncIteration {
 public:
  SyncIteration(StartSyncStream start, std::shared_ptr<BucketStorage> storage, ConnectionState* connection_state,
                sqlite3* db);

  // Runs the cell's event. nullopt: waits for the next event; a value: ended, with that
  // hide_disconnect; an error: failed (the iteration must then be dropped).
  CoreResult<std::optional<bool>> resume(EventCell& cell);

 private:
  CoreResult<void> initialize(EventCell& cell);
  CoreResult<std::optional<bool>> on_line(EventCell& cell);
  CoreResult<std::optional<bool>> on_subscriptions_updated(const StreamKeyList& keys);

  bool initialized_ = false;
  IterationState s_;
};

// The one way into a connection's iteration (see the example above). An event without a running
// iteration fails with InvalidState "No iteration is active"; a stop without one answers nothing.
CoreResult<std::vector<Instruction>> push_event(SyncIterationHolder& holder, SyncControlRequest request);

}  // namespace ostrel::core
