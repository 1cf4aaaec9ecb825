#include "sync/stream_rows.hpp"

#include <limits>
#include <utility>

#include "json/reader.hpp"

namespace ostrel::core {
namespace {

constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

int bind_optional(sqlite3_stmt* stmt, int i, const std::optional<std::int64_t>& value) {
  return value ? sqlite3_bind_int64(stmt, i, *value) : sqlite3_bind_null(stmt, i);
}

std::optional<std::int64_t> column_optional(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, i);
}

CoreResult<void> subscribe(const BucketStorage& storage, const SubscribeToStream& sub) {
  auto now = now_micros(storage);
  if (!now) return fail(std::move(now).error());
  const std::uint64_t ttl = sub.ttl.value_or(kDefaultSubscriptionTtl);
  auto stmt = prepare_for_call(storage.db(),
                               "INSERT INTO ot_stream_subscriptions (stream_name, local_priority, "
                               "local_params, ttl, expires_at)\n"
                               "    VALUES (?, ?2, ?, ?4, ?5)\n"
                               "    ON CONFLICT DO UPDATE SET\n"
                               "        local_priority = min(coalesce(?2, local_priority),\n"
                               "        local_priority),\n"
                               "        ttl = ?4,\n"
                               "        expires_at = ?5");
  if (!stmt) return fail(std::move(stmt).error());
  sqlite3_stmt* s = stmt->get();
  // The stored ttl is clamped like the expiry: an unsigned value above the signed range would
  // otherwise be stored negative, and the next renewal would put the expiry in the past.
  const std::int64_t stored_ttl =
      ttl > static_cast<std::uint64_t>(kMaxTime) ? kMaxTime : static_cast<std::int64_t>(ttl);
  const int binds[] = {
      bind_text(s, 1, sub.stream.name),
      sub.priority ? sqlite3_bind_int(s, 2, *sub.priority) : sqlite3_bind_null(s, 2),
      bind_text(s, 3, sub.stream.params_text()),
      sqlite3_bind_int64(s, 4, stored_ttl),
      sqlite3_bind_int64(s, 5, subscription_expiry(*now, ttl)),
  };
  for (int rc : binds) {
    if (auto r = check_code(rc); !r) return r;
  }
  return check_code(exec_and_reset(s));
}

CoreResult<void> unsubscribe(const BucketStorage& storage, const StreamKey& key) {
  auto stmt = prepare_for_call(
      storage.db(),
      "UPDATE ot_stream_subscriptions SET ttl = NULL WHERE stream_name = ? AND local_params = ?");
  if (!stmt) return fail(std::move(stmt).error());
  sqlite3_stmt* s = stmt->get();
  if (auto r = check_code(bind_text(s, 1, key.name)); !r) return r;
  if (auto r = check_code(bind_text(s, 2, key.params_text())); !r) return r;
  return check_code(exec_and_reset(s));
}

}  // namespace

std::int64_t subscription_expiry(std::int64_t now, std::uint64_t ttl_seconds) {
  if (ttl_seconds > static_cast<std::uint64_t>(kMaxTime)) return kMaxTime;
  std::int64_t micros = 0;
  std::int64_t expiry = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ttl_seconds), std::int64_t{1000000},
                             &micros) ||
      __builtin_add_overflow(now, micros, &expiry)) {
    return kMaxTime;
  }
  return expiry;
}

CoreResult<void> apply_subscription_change(const BucketStorage& storage,
                                           const SubscriptionChange& change) {
  if (change.kind == SubscriptionChange::Kind::kSubscribe) {
    return subscribe(storage, change.subscribe);
  }
  return unsubscribe(storage, change.unsubscribe);
}

CoreResult<StreamSubscriptionRow> read_stream_subscription_row(sqlite3_stmt* stmt) {
  StreamSubscriptionRow row;
  row.id = sqlite3_column_int64(stmt, 0);
  auto name = column_text(stmt, 1);
  if (!name) return fail(error_from_result_code(kResultNull));
  row.stream_name = std::string(*name);
  row.active = sqlite3_column_int64(stmt, 2) != 0;
  row.is_default = sqlite3_column_int64(stmt, 3) != 0;
  if (sqlite3_column_type(stmt, 4) != SQLITE_NULL) {
    const int priority = sqlite3_column_int(stmt, 4);
    if (static_cast<unsigned>(priority) >= 2147483647u) {
      return fail(
          CoreError::invalid_argument("Invalid bucket priority value", ErrorCause::unspecified()));
    }
    row.local_priority = priority;
  }
  auto params = column_text(stmt, 5);
  if (!params) return fail(error_from_result_code(kResultNull));
  if (*params != "null") {
    auto raw = json::read_document(*params, [](json::Reader& r) { return r.read_raw(); });
    if (!raw) return fail(error_invalid_argument_json(raw.error()));
    row.local_params = std::string(*raw);
  }
  row.ttl = column_optional(stmt, 6);
  row.expires_at = column_optional(stmt, 7);
  row.last_synced_at = column_optional(stmt, 8);
  return row;
}

CoreResult<std::vector<StreamSubscriptionRow>> load_stream_subscriptions(sqlite3* db) {
  auto stmt = prepare_for_call(db, "SELECT * FROM ot_stream_subscriptions ORDER BY id ASC");
  if (!stmt) return fail(std::move(stmt).error());
  std::vector<StreamSubscriptionRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    auto row = read_stream_subscription_row(stmt->get());
    if (!row) return fail(std::move(row).error());
    rows.push_back(std::move(*row));
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return rows;
}

CoreResult<void> refresh_stream_expiry(const BucketStorage& storage,
                                       const std::vector<StreamKey>& keys) {
  auto now = now_micros(storage);
  if (!now) return fail(std::move(now).error());
  // now + ttl seconds, clamped like a new subscription's expiry: SQLite would turn an overflowing
  // product into a REAL, which the INTEGER column refuses, and every later start would fail.
  auto stmt = prepare_for_call(
      storage.db(),
      "UPDATE ot_stream_subscriptions SET expires_at = CASE WHEN ttl > "
      "(9223372036854775807 - ?1) / 1000000 THEN 9223372036854775807 ELSE ?1 "
      "+ ttl * 1000000 END WHERE stream_name = ?2 AND local_params = ?3 AND "
      "ttl IS NOT NULL");
  if (!stmt) return fail(std::move(stmt).error());
  sqlite3_stmt* s = stmt->get();
  for (const StreamKey& key : keys) {
    if (auto r = check_code(sqlite3_bind_int64(s, 1, *now)); !r) return r;
    if (auto r = check_code(bind_text(s, 2, key.name)); !r) return r;
    if (auto r = check_code(bind_text(s, 3, key.params_text())); !r) return r;
    if (auto r = check_code(exec_and_reset(s)); !r) return r;
  }
  return {};
}

CoreResult<PrunedSubscriptions> prune_stream_subscriptions(const BucketStorage& storage,
                                                           bool include_defaults) {
  auto now = now_micros(storage);
  if (!now) return fail(std::move(now).error());
  {
    auto del = prepare_for_call(
        storage.db(),
        "DELETE FROM ot_stream_subscriptions WHERE (expires_at < ?) OR (ttl "
        "IS NULL AND NOT active)");
    if (!del) return fail(std::move(del).error());
    if (auto r = check_code(sqlite3_bind_int64(del->get(), 1, *now)); !r) {
      return fail(std::move(r).error());
    }
    if (auto r = check_code(exec_and_reset(del->get())); !r) return fail(std::move(r).error());
  }
  auto list = prepare_for_call(storage.db(),
                               "SELECT * FROM ot_stream_subscriptions WHERE ttl IS NOT NULL;");
  if (!list) return fail(std::move(list).error());
  auto request = std::make_shared<StreamSubscriptionsRequest>();
  request->include_defaults = include_defaults;
  PrunedSubscriptions pruned;
  int rc;
  while ((rc = sqlite3_step(list->get())) == SQLITE_ROW) {
    auto row = read_stream_subscription_row(list->get());
    if (!row) return fail(std::move(row).error());
    request->subscriptions.push_back(
        {std::move(row->stream_name), std::move(row->local_params), row->local_priority});
    pruned.ids.push_back(row->id);
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  pruned.request = std::move(request);
  return pruned;
}

CoreResult<StreamSubscriptionRow> insert_default_stream(sqlite3* db, std::string_view name) {
  auto stmt = prepare_for_call(
      db,
      "INSERT INTO ot_stream_subscriptions (stream_name, active, is_default) "
      "VALUES (?, TRUE, TRUE) RETURNING *;");
  if (!stmt) return fail(std::move(stmt).error());
  if (auto r = check_code(bind_text(stmt->get(), 1, name)); !r) return fail(std::move(r).error());
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return fail(CoreError::internal(ErrorCause::unspecified()));
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  auto row = read_stream_subscription_row(stmt->get());
  if (!row) return row;
  while (sqlite3_step(stmt->get()) == SQLITE_ROW) {
  }
  return row;
}

CoreResult<void> update_stream_subscription(const BucketStorage& storage,
                                            const StreamSubscriptionRow& row) {
  sqlite3_stmt* s = storage.update_subscription();
  sqlite3_reset(s);
  const int binds[] = {
      sqlite3_bind_int64(s, 1, row.id),
      sqlite3_bind_int(s, 2, row.active ? 1 : 0),
      sqlite3_bind_int(s, 3, row.is_default ? 1 : 0),
      bind_optional(s, 4, row.ttl),
      bind_optional(s, 5, row.expires_at),
      bind_optional(s, 6, row.last_synced_at),
  };
  for (int rc : binds) {
    if (auto r = check_code(rc); !r) return r;
  }
  return check_code(exec_and_reset(s));
}

CoreResult<void> delete_stream_subscription(const BucketStorage& storage, std::int64_t id) {
  sqlite3_stmt* s = storage.delete_subscription();
  sqlite3_reset(s);
  if (auto r = check_code(sqlite3_bind_int64(s, 1, id)); !r) return r;
  return check_code(exec_and_reset(s));
}

}  // namespace ostrel::core
