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
    if (!stmt) return fail(error_with_message(db, stmt.error()));
    *entry.slot = std::move(*stmt);
  }
  return storage;
}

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

}  // namespace ostrel::core

namespace ostrel::core {
namespace {

// Steps a one-shot statement until it is done.
CoreResult<void> step_until_done(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return {};
}

constexpr std::string_view kUpsertKvSql =
    "INSERT INTO ot_kv(key, value)\nVALUES(?1, ?2)\nON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

// The three statements of a bucket removal, prepared when the first name needs them.
class BucketRemoval {
 public:
  explicit BucketRemoval(sqlite3* db) : db_(db) {}

  CoreResult<void> remove(std::string_view name) {
    if (!delete_bucket_) {
      auto stmt = prepare_for_call(db_, "DELETE FROM ot_buckets WHERE name = ?1 RETURNING id");
      if (!stmt) return fail(std::move(stmt).error());
      delete_bucket_ = std::move(*stmt);
    }
    sqlite3_stmt* a = delete_bucket_.get();
    if (auto r = check_code(bind_text(a, 1, name)); !r) return r;
    const int rc = sqlite3_step(a);
    if (rc == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(a, 0);
      if (auto r = mark_and_remove_oplog(id); !r) return r;
    } else if (rc != SQLITE_DONE) {
      return fail(error_from_result_code(rc));
    }
    return check_code(sqlite3_reset(a));
  }

 private:
  CoreResult<void> mark_and_remove_oplog(std::int64_t id) {
    if (!mark_rows_) {
      auto b = prepare_for_call(db_,
                                "INSERT OR IGNORE INTO ot_updated_rows(row_type, row_id)\n"
                                "SELECT row_type, row_id\nFROM ot_oplog\nWHERE bucket = ?1");
      if (!b) return fail(std::move(b).error());
      auto c = prepare_for_call(db_, "DELETE FROM ot_oplog WHERE bucket=?1");
      if (!c) return fail(std::move(c).error());
      mark_rows_ = std::move(*b);
      delete_oplog_ = std::move(*c);
    }
    for (sqlite3_stmt* stmt : {mark_rows_.get(), delete_oplog_.get()}) {
      if (auto r = check_code(sqlite3_bind_int64(stmt, 1, id)); !r) return r;
      if (auto r = check_code(exec_and_reset(stmt)); !r) return r;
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
  BucketRemoval removal(db);
  for (const std::string& name : names) {
    if (auto r = removal.remove(name); !r) return r;
  }
  return {};
}

}  // namespace

CoreResult<Statement> prepare_for_call(sqlite3* db, std::string_view sql) {
  auto stmt = prepare(db, sql);
  if (!stmt) return fail(error_with_message(db, stmt.error()));
  return std::move(*stmt);
}

CoreResult<void> check_code(int rc) {
  if (rc != SQLITE_OK) return fail(error_from_result_code(rc));
  return {};
}

int exec_and_reset(sqlite3_stmt* stmt) {
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return rc;
  return sqlite3_reset(stmt);
}

CoreResult<std::int64_t> now_micros(const BucketStorage& storage) {
  sqlite3_stmt* clock = storage.time_now();
  const int rc = sqlite3_step(clock);
  if (rc != SQLITE_ROW) {
    sqlite3_reset(clock);
    return fail(error_from_result_code(rc));
  }
  const std::int64_t now = sqlite3_column_int64(clock, 0);
  if (auto r = check_code(sqlite3_reset(clock)); !r) return fail(std::move(r).error());
  return now;
}

CoreResult<std::optional<std::int64_t>> read_kv_integer(sqlite3* db, std::string_view key) {
  auto stmt = prepare_for_call(db, "SELECT value FROM ot_kv WHERE key = ?1");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto r = check_code(bind_text(stmt->get(), 1, key)); !r) return fail(std::move(r).error());
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::int64_t>();
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt->get(), 0));
}

CoreResult<void> write_kv_integer(sqlite3* db, std::string_view key, std::int64_t value) {
  auto stmt = prepare_for_call(db, kUpsertKvSql);
  if (!stmt) return fail(std::move(stmt).error());
  if (auto r = check_code(bind_text(stmt->get(), 1, key)); !r) return r;
  if (auto r = check_code(sqlite3_bind_int64(stmt->get(), 2, value)); !r) return r;
  return step_until_done(stmt->get());
}

CoreResult<bool> is_request_id_seeded(sqlite3* db) {
  auto value = read_kv_integer(db, kLastRequestedKey);
  if (!value) return fail(std::move(value).error());
  return value->has_value();
}

CoreResult<std::int64_t> next_request_id(sqlite3* db) {
  auto stmt = prepare_for_call(db,
                               "INSERT INTO ot_kv(key, value)\nVALUES(?1, 1)\nON CONFLICT(key) DO "
                               "UPDATE SET value = CAST(value AS INTEGER) + 1\nRETURNING value");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto r = check_code(bind_text(stmt->get(), 1, kLastRequestedKey)); !r) {
    return fail(std::move(r).error());
  }
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return fail(CoreError::internal(ErrorCause::unspecified()));
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  const std::int64_t value = sqlite3_column_int64(stmt->get(), 0);
  if (auto r = step_until_done(stmt->get()); !r) return fail(std::move(r).error());
  return value;
}

CoreResult<std::optional<std::int64_t>> set_target_request_id(sqlite3* db,
                                                               std::optional<std::int64_t> value) {
  auto previous = read_kv_integer(db, kTargetRequestKey);
  if (!previous) return previous;
  if (!value) return previous;
  if (*value == 0) {
    auto stmt = prepare_for_call(db, "DELETE FROM ot_kv WHERE key = ?1");
    if (!stmt) return fail(std::move(stmt).error());
    if (auto r = check_code(bind_text(stmt->get(), 1, kTargetRequestKey)); !r) {
      return fail(std::move(r).error());
    }
    if (auto r = step_until_done(stmt->get()); !r) return fail(std::move(r).error());
  } else if (auto r = write_kv_integer(db, kTargetRequestKey, *value); !r) {
    return fail(std::move(r).error());
  }
  return previous;
}

CoreResult<std::int64_t> initial_request_id(sqlite3* db) {
  auto last = read_kv_integer(db, kLastRequestedKey);
  if (!last) return fail(std::move(last).error());
  auto target = read_kv_integer(db, kTargetRequestKey);
  if (!target) return fail(std::move(target).error());
  std::int64_t result = 1;
  if (last->value_or(0) > result) result = **last;
  const std::int64_t t = target->value_or(0);
  if (t >= 1 && t < kTargetWaitsForUpload && t > result) result = t;
  return result;
}

CoreResult<std::vector<BucketRequest>> list_bucket_requests(sqlite3* db) {
  auto stmt = prepare_for_call(db, "SELECT name, last_op FROM ot_buckets WHERE pending_delete = 0");
  if (!stmt) return fail(std::move(stmt).error());
  std::vector<BucketRequest> requests;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    auto name = column_text(stmt->get(), 0);
    if (!name) return fail(error_from_result_code(kResultNull));
    requests.push_back(
        {std::string(*name), std::to_string(sqlite3_column_int64(stmt->get(), 1))});
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return requests;
}

CoreResult<std::pair<std::int64_t, std::int64_t>> upsert_bucket(BucketStorage& storage,
                                                                std::string_view name) {
  static constexpr std::string_view kUpsertBucketSql =
      "INSERT INTO ot_buckets(name)\n"
      "                            VALUES(?)\n"
      "                        ON CONFLICT DO UPDATE\n"
      "                            SET last_applied_op = last_applied_op\n"
      "                        RETURNING id, last_applied_op";
  auto kept = storage.kept(BucketStorage::Kept::kUpsertBucket, kUpsertBucketSql);
  if (!kept) return fail(error_with_message(storage.db(), kept.error()));
  sqlite3_stmt* stmt = *kept;
  auto row = [&]() -> CoreResult<std::pair<std::int64_t, std::int64_t>> {
    if (auto r = check_code(bind_text(stmt, 1, name)); !r) return fail(std::move(r).error());
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) return fail(error_from_result_code(rc == SQLITE_DONE ? kResultNull : rc));
    std::pair<std::int64_t, std::int64_t> ids{sqlite3_column_int64(stmt, 0),
                                              sqlite3_column_int64(stmt, 1)};
    if (auto r = step_until_done(stmt); !r) return fail(std::move(r).error());
    return ids;
  }();
  sqlite3_reset(stmt);
  return row;
}

CoreResult<void> reset_bucket_counters(sqlite3* db) {
  const int rc = exec_batch(db, "UPDATE ot_buckets SET count_since_last = 0, count_at_last = 0;");
  if (rc != SQLITE_OK) return fail(error_with_message(db, rc));
  return {};
}

CoreResult<void> delete_buckets(sqlite3* db, const std::vector<std::string>& names) {
  return delete_all(db, names);
}

CoreResult<void> delete_buckets(sqlite3* db, const std::set<std::string>& names) {
  return delete_all(db, names);
}

}  // namespace ostrel::core
