// BucketStorage: the sync engine's statements over the engine tables, prepared once per connection
// and shared (through shared_bucket_storage in state.hpp) until the connection closes.
#pragma once

#include <sqlite3.h>

#include <memory>

#include "error.hpp"
#include "sqlite_util.hpp"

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

 private:
  friend CoreResult<std::shared_ptr<BucketStorage>> prepare_bucket_storage(sqlite3* db);
  explicit BucketStorage(sqlite3* db) : db_(db) {}

  sqlite3* db_;
  Statement bucket_counts_;
  Statement time_now_;
  Statement delete_subscription_;
  Statement update_subscription_;
};

// Connects the close table (so the connection's engine state is torn down when it closes), then
// prepares the statements. A failing probe or prepare gives SqliteCall with its code.
CoreResult<std::shared_ptr<BucketStorage>> prepare_bucket_storage(sqlite3* db);

}  // namespace ostrel::core
