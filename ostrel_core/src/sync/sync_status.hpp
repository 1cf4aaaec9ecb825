// The download status of a sync iteration: connection flags, the last sync per priority, the
// progress of the checkpoint being downloaded and the state of every stream subscription.
//
// An iteration keeps its status in a SyncStatusCell, shared with the UpdateSyncStatus
// instructions it emits; those are written when the call's answer is written, so every one of a
// call shows the status as the call left it. emit_status_if_changed pushes an instruction only
// when a hash of the status differs from the one last pushed by the iteration.
//
// JSON form, compact, members in this order:
//   {"connected":false,"connecting":true,
//    "priority_status":[{"priority":0,"last_synced_at":1700000000000000,"has_synced":true}],
//    "downloading":null | {"buckets":{"prio_1":{"priority":1,"at_last":0,"since_last":1,
//                                                "target_count":11}}},
//    "streams":[{"name":"s","parameters":null,"priority":null,"active":true,"is_default":false,
//                "has_explicit_subscription":true,"expires_at":..,"last_synced_at":null,
//                "progress":{"total":0,"downloaded":0}}]
//    [,"internal_last_applied_checkpoint_request_id":"42"]}
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error.hpp"
#include "sync/bucket_storage.hpp"

namespace json {
class Writer;
}

namespace ostrel::core {

// The priority that stands for every priority: a complete checkpoint's.
inline constexpr std::int32_t kFullSyncPriority = 2147483647;

struct SyncPriorityStatus {
  std::int32_t priority = 0;
  std::optional<std::int64_t> last_synced_at;
  std::optional<bool> has_synced;
};

struct BucketProgress {
  std::int64_t at_last = 0;
  std::int64_t since_last = 0;
  std::int64_t target_count = 0;
  std::int32_t priority = 0;
};

struct ActiveStreamSubscription {
  std::int64_t id = 0;  // not written
  std::string name;
  std::optional<std::string> parameters;  // raw JSON text
  std::optional<std::int32_t> priority;
  std::set<std::string> buckets;  // not written
  bool active = false;
  bool is_default = false;
  bool has_explicit_subscription = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_synced_at;
};

struct DownloadSyncStatus {
  bool connected = false;
  bool connecting = false;
  std::vector<SyncPriorityStatus> priority_status;                   // lowest priority number first
  std::optional<std::map<std::string, BucketProgress>> downloading;  // by bucket name
  std::vector<ActiveStreamSubscription> streams;
  std::optional<std::int64_t> internal_last_applied_checkpoint_request_id;
};

void write_download_sync_status(json::Writer& w, const DownloadSyncStatus& status);
std::string download_sync_status_json(const DownloadSyncStatus& status);

// The 64-bit hash emit_status_if_changed compares: every written field, the progress map and each
// stream's bucket set.
std::uint64_t status_hash(const DownloadSyncStatus& status);

// What is known without a connection: the stored sync times and subscriptions, nothing else.
CoreResult<DownloadSyncStatus> read_persisted_status(sqlite3* db);

// A bucket of a new target checkpoint, as the progress needs it.
struct BucketTarget {
  std::string name;
  std::optional<std::int64_t> count;  // operations the checkpoint announces
  std::int32_t priority = 0;
};

struct BucketProgressResult {
  std::map<std::string, BucketProgress> buckets;
  // The stored counters do not fit the checkpoint: every entry was zeroed, and the caller resets
  // the counters in ot_buckets.
  bool inconsistent = false;
};

// The progress towards `targets` from the stored counters of their buckets (a later duplicate
// name replaces an earlier one).
CoreResult<BucketProgressResult> compute_bucket_progress(const std::vector<BucketTarget>& targets,
                                                         const BucketStorage& storage);

// A bucket priority: 0 to 2147483646; anything else is the InvalidArgument error "Invalid bucket
// priority value".
CoreResult<std::int32_t> check_bucket_priority(std::int32_t value);

struct Instruction;

class SyncStatusCell {
 public:
  SyncStatusCell() : status_(std::make_shared<DownloadSyncStatus>()) {}

  const DownloadSyncStatus& status() const { return *status_; }
  DownloadSyncStatus& status() { return *status_; }
  std::shared_ptr<const DownloadSyncStatus> shared() const { return status_; }

  // The stored status, connecting and not connected, without progress or applied id; then emits.
  void begin_iteration_status(DownloadSyncStatus persisted, std::vector<Instruction>& out);
  // Neither connected nor connecting, without progress or applied id; then emits.
  void mark_disconnected(std::vector<Instruction>& out);
  // Connected true, connecting false (the connection was established or a line arrived).
  void mark_connected();
  // A new target checkpoint: connected, with its progress and resolved streams.
  void set_checkpoint_progress(std::map<std::string, BucketProgress> progress,
                               std::vector<ActiveStreamSubscription> streams);
  // A data line of `operations` operations arrived for `bucket`.
  void add_downloaded_operations(std::string_view bucket, std::int64_t operations);
  // Priorities above p stay; {p, at, true} goes in front of them.
  void record_partial_applied(std::int32_t priority, std::int64_t at);
  // The single entry {2147483647, at, true}; no progress; the applied request id, if any.
  void record_checkpoint_applied(std::int64_t at, std::optional<std::int64_t> request_id);
  void emit_status_if_changed(std::vector<Instruction>& out);

 private:
  std::shared_ptr<DownloadSyncStatus> status_;
  std::uint64_t last_hash_ = 0;
};

}  // namespace ostrel::core
