// BucketStorage: the sync engine's statements over the engine tables, prepared once per connection
// and shared (through shared_bucket_storage in state.hpp) until the connection closes.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "sqlite_util.hpp"
#include "sync/control_records.hpp"

namespace ostrel::core {

class BucketStorage {
 public:
  sqlite3* db() const { return db_; }
  // "SELECT name, count_at_last, count_since_last FROM ot_buckets"
  sqlite3_stmt* bucket_counts() const { return bucket_counts_.get(); }
  // The time now in microseconds since the Unix epoch.
  sqlite3_stmt* time_now() const { return time_now_.get(); }
  // Deletes the subscription ?1.
  sqlite3_stmt* delete_subscription() const { return delete_subscription_.get(); }
  // Writes back active ?2, is_default ?3, ttl, expires_at, last_synced_at of subscription ?1.
  sqlite3_stmt* update_subscription() const { return update_subscription_.get(); }

  // The statements a data line runs, prepared when first asked for and kept until the connection
  // closes, so a download does not prepare them again for every line. Each comes back reset, even
  // after a step of an earlier line failed.
  enum class Kept { kUpsertBucket, kReplaceOp, kProbeKey, kInsertOp, kMarkRow, kFinishLine, kCount };
  static constexpr std::size_t kKeptCount = static_cast<std::size_t>(Kept::kCount);
  // `sql` must be the same text at every call for one slot. A failing prepare gives SQLite's code.
  std::expected<sqlite3_stmt*, int> kept(Kept slot, std::string_view sql);

 private:
  friend CoreResult<std::shared_ptr<BucketStorage>> prepare_bucket_storage(sqlite3* db);
  explicit BucketStorage(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  Statement bucket_counts_;
  Statement time_now_;
  Statement delete_subscription_;
  Statement update_subscription_;
  Statement kept_[kKeptCount];
};

// Connects the close table (so the connection's engine state is torn down when it closes), then
// prepares the statements. A failing probe gives SqliteCall with its code alone, a failing prepare
// with the connection's message too; statements already prepared are finalized.
CoreResult<std::shared_ptr<BucketStorage>> prepare_bucket_storage(sqlite3* db);

// The engine's clock: SQLite's time now in whole microseconds since the Unix epoch.
CoreResult<std::int64_t> now_micros(const BucketStorage& storage);

// --- ot_kv ------------------------------------------------------------------------------------
// Keys of the checkpoint-request state.
inline constexpr std::string_view kLastRequestedKey = "last_requested_checkpoint_request_id";
inline constexpr std::string_view kTargetRequestKey = "target_checkpoint_request_id";
// The target that means "local changes wait for upload".
inline constexpr std::int64_t kTargetWaitsForUpload = 9223372036854775807;

// The value of `key` as a 64-bit integer (a stored NULL reads as 0); none without a row.
CoreResult<std::optional<std::int64_t>> read_kv_integer(sqlite3* db, std::string_view key);
CoreResult<void> write_kv_integer(sqlite3* db, std::string_view key, std::int64_t value);
// True when the last requested id has a row, whatever it holds.
CoreResult<bool> is_request_id_seeded(sqlite3* db);
// Adds one to the last requested id (creating it as 1) and gives the new value.
CoreResult<std::int64_t> next_request_id(sqlite3* db);
// None changes nothing, 0 deletes the target, another value stores it; gives the target before.
// REQUIRES: value, when given, is not negative.
CoreResult<std::optional<std::int64_t>> set_target_request_id(sqlite3* db, std::optional<std::int64_t> value);
// The largest of 1, the last requested id and a target from 1 to 9223372036854775806. Reads only.
CoreResult<std::int64_t> initial_request_id(sqlite3* db);

// --- ot_buckets -------------------------------------------------------------------------------
// One request per bucket not pending deletion, in the order SQLite gives them.
CoreResult<std::vector<BucketRequest>> list_bucket_requests(sqlite3* db);
// The bucket's (id, last_applied_op), creating its row when the name is new.
CoreResult<std::pair<std::int64_t, std::int64_t>> upsert_bucket(BucketStorage& storage, std::string_view name);
CoreResult<void> reset_bucket_counters(sqlite3* db);
// Removes each named bucket with its operations, first recording the rows those operations
// touched in ot_updated_rows. Names without a bucket are skipped. The list form works in list
// order, the set form in ascending byte order.
CoreResult<void> delete_buckets(sqlite3* db, const std::vector<std::string>& names);
CoreResult<void> delete_buckets(sqlite3* db, const std::set<std::string>& names);

}  // namespace ostrel::core
