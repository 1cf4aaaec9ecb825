// Reconciles the stored stream subscriptions with a new target checkpoint and builds the stream
// list of the sync status.
//
//   auto streams = resolve_streams(*storage, *target, state.target.requested_ids, cell.instructions);
//   // rows of streams the checkpoint names are active; unknown default streams got a row; rows
//   // without a ttl that the checkpoint no longer names are gone; the service's stream errors
//   // were pushed as WARNING log lines.
//
// Runs inside the caller's transaction: on failure the rows written so far stay written and the
// caller's rollback decides.
#pragma once

#include <cstdint>
#include <vector>

#include "error.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {

struct Instruction;
struct TargetCheckpoint;

// `requested_ids` holds the row id of every explicit subscription of the request that opened the
// iteration, in that request's order: the positions that explicit reasons and errors refer to.
// REQUIRES: ids of the stored rows ascend in the order new rows are inserted (INTEGER PRIMARY KEY).
CoreResult<std::vector<ActiveStreamSubscription>> resolve_streams(const BucketStorage& storage,
                                                                  const TargetCheckpoint& target,
                                                                  const std::vector<std::int64_t>& requested_ids,
                                                                  std::vector<Instruction>& out);

}  // namespace ostrel::core
