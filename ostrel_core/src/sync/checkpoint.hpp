// The target checkpoint an iteration tracks, its validation against the stored bucket checksums,
// and the apply of validated data to the local tables.
//
//   auto outcome = validate_checkpoint(*storage, *state, target, /*partial=*/std::nullopt,
//                                      schema.raw_tables);
//   // Applied{t}: data tables hold the newest PUT of every row; Blocked: local changes wait;
//   // ChecksumFailures: the failed buckets are gone with their operations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"
#include "schema/schema.hpp"
#include "state.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/line_records.hpp"

namespace ostrel::core {

// A bucket of the target checkpoint, copied out of its line; the reasons stay shared.
struct OwnedBucketChecksum {
  std::string bucket;
  std::uint32_t checksum = 0;
  std::int32_t priority = kDefaultBucketPriority;
  std::optional<std::int64_t> count;
  SubscriptionReasons subscriptions;
};

OwnedBucketChecksum to_owned_bucket_checksum(const BucketChecksum& line);

struct TargetCheckpoint {
  std::int64_t last_op_id = 0;
  std::optional<std::int64_t> write_checkpoint;
  std::map<std::string, OwnedBucketChecksum> buckets;  // ascending byte order of the names
  std::vector<StreamDescription> streams;
};

struct ChecksumMismatch {
  std::string bucket;
  std::uint32_t expected = 0;
  std::uint32_t op_checksum = 0;
  std::uint32_t add_checksum = 0;
};

// The buckets in scope (all, or those of priority at most `partial`) whose stored sums differ
// from the checkpoint's, in bucket-name order.
CoreResult<std::vector<ChecksumMismatch>> find_checksum_mismatches(
    sqlite3* db, const std::map<std::string, OwnedBucketChecksum>& buckets, std::optional<std::int32_t> partial);

// "Valid checkpoint result", or "Checksums didn't match, failed for: " and one entry per bucket.
std::string describe_validation_result(const std::vector<ChecksumMismatch>& failures);

struct ValidationApplied {
  std::int64_t at = 0;  // microseconds since the epoch
};
struct ValidationBlocked {};
struct ValidationFailed {
  std::vector<ChecksumMismatch> failures;
};
using ValidationOutcome = std::variant<ValidationApplied, ValidationBlocked, ValidationFailed>;

CoreResult<ValidationOutcome> validate_checkpoint(const BucketStorage& storage, ConnectionState& state,
                                                  const TargetCheckpoint& target, std::optional<std::int32_t> partial,
                                                  const std::vector<RawTable>& raw_tables);

// {"priority":p,"buckets":[names of priority <= p, ascending]}
std::string write_partial_apply_parameter(std::int32_t priority, const std::vector<std::string>& names);

// The guarded copy of changed rows into data tables, raw tables and ot_untyped. Gives false when
// local changes (the upload queue, an outstanding write checkpoint) block it; a partial apply of
// priority 0 is never blocked.
struct ApplyRequest {
  ConnectionState* state = nullptr;
  sqlite3* db = nullptr;
  const std::vector<RawTable>* raw_tables = nullptr;
  std::optional<std::string> partial_arguments;
  std::int32_t partial_priority = 0;
  std::int64_t sync_time = 0;
};
CoreResult<bool> apply_local_changes(const ApplyRequest& request);

}  // namespace ostrel::core
