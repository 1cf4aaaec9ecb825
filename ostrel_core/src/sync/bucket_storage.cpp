#include "sync/bucket_storage.hpp"

namespace ostrel::core {

CoreResult<std::shared_ptr<BucketStorage>> prepare_bucket_storage(sqlite3* db) {
  {
    auto probe = prepare(db, "SELECT 1 FROM ostrel_internal_close;");
    if (!probe) return fail(error_from_result_code(probe.error()));
    const int rc = sqlite3_step(probe->get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  }
  std::shared_ptr<BucketStorage> storage(new BucketStorage(db));
  struct Entry {
    Statement* slot;
    const char* sql;
  };
  const Entry entries[] = {
      {&storage->bucket_counts_, "SELECT name, count_at_last, count_since_last FROM ot_buckets"},
      {&storage->time_now_, "SELECT CAST(unixepoch('subsec') * 1000000 as integer)"},
      {&storage->delete_subscription_, "DELETE FROM ot_stream_subscriptions WHERE id = ?"},
      {&storage->update_subscription_,
       "UPDATE ot_stream_subscriptions SET active = ?2, is_default = ?3, ttl = ?, expires_at = ?, "
       "last_synced_at = ? WHERE id = ?1"},
  };
  for (const Entry& entry : entries) {
    auto stmt = prepare(db, entry.sql, SQLITE_PREPARE_PERSISTENT);
    if (!stmt) return fail(error_from_result_code(stmt.error()));
    *entry.slot = std::move(*stmt);
  }
  return storage;
}

}  // namespace ostrel::core
