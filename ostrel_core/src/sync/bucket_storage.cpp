/*
 * Runs the sync engine's SQL over its bucket, key-value, oplog and subscription tables and turns
 * SQLite result codes into CoreResult errors. prepare_bucket_storage comes first: it builds the
 * shared object whose long-lived statements now_micros and upsert_bucket borrow. The functions
 * that take a bare connection prepare their own statements and drop them on return. Nothing here
 * begins or ends a transaction, so a change made of several statements, such as a bucket removal,
 * is atomic only inside one the caller already holds.
 */
#include "sync/bucket_storage.hpp"

#include "base/try.hpp"

namespace ostrel::core {

CoreResult<std::shared_ptr<BucketStorage>> prepare_bucket_storage(sqlite3* db) {
  {
    // The block ends the probe's life before the long-lived statements are prepared. Its step may
    // give a row or none; both show that the table could be read.
    QUORVEL_TRY_ASSIGN(Statement probe, check_rc(prepare(db, "SELECT 1 FROM ostrel_internal_close;")));
    const int rc = sqlite3_step(probe.get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  }
  // The constructor is private and open to this function as a friend, which std::make_shared is
  // not, hence the plain new.
  std::shared_ptr<BucketStorage> storage(new BucketStorage(db));
  struct Entry {
    Statement* slot;
    const char* sql;
  };
  // Each slot points into the new storage, so the loop below fills the members directly. In the
  // update, a bare ? takes the number after the largest one used so far: after ?2 and ?3, ttl is
  // 4, expires_at 5 and last_synced_at 6, while the id stays 1. Moving a column or a numbered
  // parameter shifts these bindings.
  const Entry entries[] = {
      {&storage->bucket_counts_, "SELECT name, count_at_last, count_since_last FROM ot_buckets"},
      {&storage->time_now_, "SELECT CAST(unixepoch('subsec') * 1000000 as integer)"},
      {&storage->delete_subscription_, "DELETE FROM ot_stream_subscriptions WHERE id = ?"},
      {&storage->update_subscription_,
       "UPDATE ot_stream_subscriptions SET active = ?2, is_default = ?3, ttl = ?, expires_at = ?, "
       "last_synced_at = ? WHERE id = ?1"},
  };
  for (const Entry& entry : entries) {
    // The persistent flag tells SQLite that the statement will be held for long and reused often.
    QUORVEL_TRY_ASSIGN(*entry.slot, check_rc(db, prepare(db, entry.sql, SQLITE_PREPARE_PERSISTENT)));
  }
  return storage;
}

// The pointer is borrowed: kept_ goes on owning the statement, so callers must not finalize it. A
// failed prepare leaves the slot empty, and the next call for it tries again.
std::expected<sqlite3_stmt*, int> BucketStorage::kept(Kept slot, std::string_view sql) {
  Statement& stmt = kept_[static_cast<std::size_t>(slot)];
  if (!stmt) {
    auto prepared = prepare(db_, sql, SQLITE_PREPARE_PERSISTENT);
    if (!prepared) return std::unexpected(prepared.error());
    stmt = std::move(*prepared);
  } else {
    sqlite3_reset(stmt.get());  // gives the last step's code again, which is not this call's
  }
  return stmt.get();
}

namespace {

constexpr std::string_view kUpsertKvSql =
    "INSERT INTO ot_kv(key, value)\nVALUES(?1, ?2)\nON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

// The three statements of a bucket removal, prepared when the first name needs them.
class BucketRemoval {
 public:
  explicit BucketRemoval(sqlite3* db) : db_(db) {}

  // Deleting the bucket row gives back its id in the same step, and the id is what finds its oplog
  // rows. A name without a bucket gives SQLITE_DONE at once, so a name listed twice does its work
  // the first time and nothing the second.
  CoreResult<void> remove(std::string_view name) {
    if (!delete_bucket_) {
      QUORVEL_TRY_ASSIGN(delete_bucket_,
                         check_rc(db_, prepare(db_, "DELETE FROM ot_buckets WHERE name = ?1 RETURNING id")));
    }
    sqlite3_stmt* a = delete_bucket_.get();
    QUORVEL_TRY(check_rc(bind_text(a, 1, name)));
    const int rc = sqlite3_step(a);
    if (rc == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(a, 0);
      QUORVEL_TRY(mark_and_remove_oplog(id));
    } else if (rc != SQLITE_DONE) {
      return fail(error_from_result_code(rc));
    }
    // SQLite refuses to bind to a statement that has been stepped and not reset, so without this
    // the next name would fail.
    return check_rc(sqlite3_reset(a));
  }

 private:
  CoreResult<void> mark_and_remove_oplog(std::int64_t id) {
    // Testing one statement is enough for both: they are moved into the members only after both
    // prepares succeeded.
    if (!mark_rows_) {
      QUORVEL_TRY_ASSIGN(Statement b,
                         check_rc(db_, prepare(db_,
                                               "INSERT OR IGNORE INTO ot_updated_rows(row_type, row_id)\n"
                                               "SELECT row_type, row_id\nFROM ot_oplog\nWHERE bucket = ?1")));
      QUORVEL_TRY_ASSIGN(Statement c, check_rc(db_, prepare(db_, "DELETE FROM ot_oplog WHERE bucket=?1")));
      mark_rows_ = std::move(b);
      delete_oplog_ = std::move(c);
    }
    // The order matters: the first statement reads the oplog rows that the second deletes.
    // Swapped, no changed row would be recorded.
    for (sqlite3_stmt* stmt : {mark_rows_.get(), delete_oplog_.get()}) {
      QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt, 1, id)));
      QUORVEL_TRY(run_to_end(stmt));
    }
    return {};
  }

  sqlite3* db_;
  Statement delete_bucket_;
  Statement mark_rows_;
  Statement delete_oplog_;
};

template <class Names>
CoreResult<void> delete_all(sqlite3* db, const Names& names) {
  // One removal object serves the whole list, so each statement is prepared at most once per call.
  // The first failure ends the loop, and names already handled stay removed as far as this
  // function goes.
  BucketRemoval removal(db);
  for (const std::string& name : names) QUORVEL_TRY(removal.remove(name));
  return {};
}

}  // namespace

CoreResult<std::int64_t> now_micros(const BucketStorage& storage) {
  ResetGuard<1> reset;
  sqlite3_stmt* const clock = reset(storage.time_now());
  const int rc = sqlite3_step(clock);
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  return sqlite3_column_int64(clock, 0);
}

CoreResult<std::optional<std::int64_t>> read_kv_integer(sqlite3* db, std::string_view key) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, "SELECT value FROM ot_kv WHERE key = ?1")));
  QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, key)));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  // SQLite converts on reading: a value stored as the text "41" gives 41.
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

CoreResult<void> write_kv_integer(sqlite3* db, std::string_view key, std::int64_t value) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, kUpsertKvSql)));
  QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, key)));
  QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt.get(), 2, value)));
  return run_to_end(stmt.get());
}

CoreResult<bool> is_request_id_seeded(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(const std::optional<std::int64_t> value, read_kv_integer(db, kLastRequestedKey));
  return value.has_value();
}

CoreResult<std::int64_t> next_request_id(sqlite3* db) {
  // Creates or increments in one statement, so no separate read is needed. Without a row the
  // result is 1; a stored 7, or the text "7", becomes 8 because of the cast.
  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(db, prepare(db,
                                          "INSERT INTO ot_kv(key, value)\nVALUES(?1, 1)\nON CONFLICT(key) DO "
                                          "UPDATE SET value = CAST(value AS INTEGER) + 1\nRETURNING value")));
  QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, kLastRequestedKey)));
  const int rc = sqlite3_step(stmt.get());
  // An upsert with RETURNING gives a row whether it inserted or updated, so ending without one is
  // an internal error.
  if (rc == SQLITE_DONE) return fail(CoreError::internal(ErrorCause::unspecified()));
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  // Read the column before running the statement on, since the row's values last only until the
  // next step or reset.
  const std::int64_t value = sqlite3_column_int64(stmt.get(), 0);
  QUORVEL_TRY(run_to_end(stmt.get()));
  return value;
}

CoreResult<std::optional<std::int64_t>> set_target_request_id(sqlite3* db, std::optional<std::int64_t> value) {
  // Read before any change, because every path returns the value from before the call.
  QUORVEL_TRY_ASSIGN(const std::optional<std::int64_t> previous, read_kv_integer(db, kTargetRequestKey));
  if (!value) return previous;
  if (*value == 0) {
    QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, "DELETE FROM ot_kv WHERE key = ?1")));
    QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, kTargetRequestKey)));
    QUORVEL_TRY(run_to_end(stmt.get()));
  } else {
    QUORVEL_TRY(write_kv_integer(db, kTargetRequestKey, *value));
  }
  return previous;
}

CoreResult<std::int64_t> initial_request_id(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(const std::optional<std::int64_t> last, read_kv_integer(db, kLastRequestedKey));
  QUORVEL_TRY_ASSIGN(const std::optional<std::int64_t> target, read_kv_integer(db, kTargetRequestKey));
  std::int64_t result = 1;
  // value_or(0) can exceed 1 only when a value is present, which makes the dereference valid.
  if (last.value_or(0) > result) result = *last;
  const std::int64_t t = target.value_or(0);
  // With last 5 and target 9 the result is 9. With last 5 and the waiting target, the largest
  // 64-bit value, the target is passed over and the result is 5.
  if (t >= 1 && t < kTargetWaitsForUpload && t > result) result = t;
  return result;
}

CoreResult<std::vector<BucketRequest>> list_bucket_requests(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(db, prepare(db, "SELECT name, last_op FROM ot_buckets WHERE pending_delete = 0")));
  std::vector<BucketRequest> requests;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    auto name = column_text(stmt.get(), 0);
    if (!name) return fail(error_from_result_code(kResultNull));
    // The name is copied because SQLite's column text lasts only until the next step.
    requests.push_back({std::string(*name), std::to_string(sqlite3_column_int64(stmt.get(), 1))});
  }
  // The loop ends on any code but a row, so an error midway must be told apart from the normal
  // end; a partial list is never returned.
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return requests;
}

CoreResult<std::pair<std::int64_t, std::int64_t>> upsert_bucket(BucketStorage& storage, std::string_view name) {
  // Setting last_applied_op to itself changes no value, but it makes RETURNING give a row for a
  // bucket that already exists. DO NOTHING would give none, and the id would be lost.
  static constexpr std::string_view kUpsertBucketSql =
      "INSERT INTO ot_buckets(name)\n"
      "                            VALUES(?)\n"
      "                        ON CONFLICT DO UPDATE\n"
      "                            SET last_applied_op = last_applied_op\n"
      "                        RETURNING id, last_applied_op";
  QUORVEL_TRY_ASSIGN(sqlite3_stmt* const stmt,
                     check_rc(storage.db(), storage.kept(BucketStorage::Kept::kUpsertBucket, kUpsertBucketSql)));
  ResetGuard<1> reset;
  reset(stmt);
  QUORVEL_TRY(check_rc(bind_text(stmt, 1, name)));
  const int rc = sqlite3_step(stmt);
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc == SQLITE_DONE ? kResultNull : rc));
  // Both columns are copied out before the statement runs on and the row is gone.
  const std::pair<std::int64_t, std::int64_t> ids{sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1)};
  QUORVEL_TRY(run_to_end(stmt));
  return ids;
}

CoreResult<void> reset_bucket_counters(sqlite3* db) {
  return check_rc(db, exec_batch(db, "UPDATE ot_buckets SET count_since_last = 0, count_at_last = 0;"));
}

CoreResult<void> delete_buckets(sqlite3* db, const std::vector<std::string>& names) { return delete_all(db, names); }

CoreResult<void> delete_buckets(sqlite3* db, const std::set<std::string>& names) { return delete_all(db, names); }

}  // namespace ostrel::core
