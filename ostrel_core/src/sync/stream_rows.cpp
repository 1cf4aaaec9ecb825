/*
 * Reads and changes the stored stream subscriptions, one row for each stream and parameter set.
 * The ttl column drives the logic: a value marks an explicit subscription, NULL marks a row that
 * lives only while a checkpoint keeps it active. Subscribing sets ttl and expiry, refreshing moves
 * the expiry on, and pruning drops lapsed rows before it lists the explicit ones for a request.
 * Reads go through one row decoder that relies on the table's column order, and times are in
 * microseconds while ttls are in seconds.
 */
#include "sync/stream_rows.hpp"

#include <limits>
#include <utility>

#include "base/try.hpp"
#include "json/reader.hpp"

namespace ostrel::core {
namespace {

// As an expiry this value means the row does not lapse: pruning tests expires_at < now, and no
// 64-bit time is greater.
constexpr std::int64_t kMaxTime = std::numeric_limits<std::int64_t>::max();

int bind_optional(sqlite3_stmt* stmt, int i, const std::optional<std::int64_t>& value) {
  return value ? sqlite3_bind_int64(stmt, i, *value) : sqlite3_bind_null(stmt, i);
}

// The type is tested first because sqlite3_column_int64 turns NULL into 0, which would make a
// missing ttl look like an explicit subscription of zero seconds.
std::optional<std::int64_t> column_optional(sqlite3_stmt* stmt, int i) {
  if (sqlite3_column_type(stmt, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(stmt, i);
}

CoreResult<void> subscribe(const BucketStorage& storage, const SubscribeToStream& sub) {
  QUORVEL_TRY_ASSIGN(const std::int64_t now, now_micros(storage));
  const std::uint64_t ttl = sub.ttl.value_or(kDefaultSubscriptionTtl);
  sqlite3* db = storage.db();
  // A plain ? takes the number after the largest one so far, so the two plain ones here are 1 and
  // 3, as the binds below expect. On a conflict the smaller of two set priorities stays: stored 3
  // and new 1 give 1, stored 1 and new 3 give 1. A subscribe without a priority leaves the stored
  // one alone.
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db,
                                                          "INSERT INTO ot_stream_subscriptions (stream_name, "
                                                          "local_priority, local_params, ttl, expires_at)\n"
                                                          "    VALUES (?, ?2, ?, ?4, ?5)\n"
                                                          "    ON CONFLICT DO UPDATE SET\n"
                                                          "        local_priority = min(coalesce(?2, local_priority),\n"
                                                          "        local_priority),\n"
                                                          "        ttl = ?4,\n"
                                                          "        expires_at = ?5")));
  sqlite3_stmt* s = stmt.get();
  // The stored ttl is clamped like the expiry: an unsigned value above the signed range would
  // otherwise be stored negative, and the next renewal would put the expiry in the past.
  const std::int64_t stored_ttl =
      ttl > static_cast<std::uint64_t>(kMaxTime) ? kMaxTime : static_cast<std::int64_t>(ttl);
  const int binds[] = {
      bind_text(s, 1, sub.stream.name),
      sub.priority ? sqlite3_bind_int(s, 2, *sub.priority) : sqlite3_bind_null(s, 2),
      bind_text(s, 3, sub.stream.params_text()),
      sqlite3_bind_int64(s, 4, stored_ttl),
      sqlite3_bind_int64(s, 5, subscription_expiry(now, ttl)),
  };
  for (int rc : binds) QUORVEL_TRY(check_rc(rc));
  return run_to_end(s);
}

// Keeps the row and its expires_at and clears only the ttl. The row then goes when a prune finds
// it inactive or past its expiry, or when a checkpoint no longer names its stream. Parameters
// match by the text params_text gives.
CoreResult<void> unsubscribe(const BucketStorage& storage, const StreamKey& key) {
  sqlite3* db = storage.db();
  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(db, prepare(db,
                                          "UPDATE ot_stream_subscriptions SET ttl = NULL WHERE stream_name = ? "
                                          "AND local_params = ?")));
  sqlite3_stmt* s = stmt.get();
  QUORVEL_TRY(check_rc(bind_text(s, 1, key.name)));
  QUORVEL_TRY(check_rc(bind_text(s, 2, key.params_text())));
  return run_to_end(s);
}

}  // namespace

std::int64_t subscription_expiry(std::int64_t now, std::uint64_t ttl_seconds) {
  // This test must come before the cast: 18446744073709551615 would become -1, the product
  // -1000000 would not overflow, and the expiry would lie one second before now.
  if (ttl_seconds > static_cast<std::uint64_t>(kMaxTime)) return kMaxTime;
  std::int64_t micros = 0;
  std::int64_t expiry = 0;
  // With now 1000000 and a ttl of 60 the product is 60000000 and the expiry 61000000. Either step
  // can overflow alone, so both are checked.
  if (__builtin_mul_overflow(static_cast<std::int64_t>(ttl_seconds), std::int64_t{1000000}, &micros) ||
      __builtin_add_overflow(now, micros, &expiry)) {
    return kMaxTime;
  }
  return expiry;
}

CoreResult<void> apply_subscription_change(const BucketStorage& storage, const SubscriptionChange& change) {
  if (change.kind == SubscriptionChange::Kind::kSubscribe) {
    return subscribe(storage, change.subscribe);
  }
  return unsubscribe(storage, change.unsubscribe);
}

// Columns are read by position: id, name, active, is_default, priority, parameters, ttl, expiry,
// last sync. Both SELECT * and RETURNING * follow the table's declared order, so a change to that
// order must be made here too. Texts are copied, since SQLite's column memory does not outlast the
// next step.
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
    // The cast folds two tests into one: -1 becomes 4294967295 and is refused like 2147483647
    // itself, so 0 to 2147483646 pass.
    if (static_cast<unsigned>(priority) >= 2147483647u) {
      return fail(CoreError::invalid_argument("Invalid bucket priority value", ErrorCause::unspecified()));
    }
    row.local_priority = priority;
  }
  auto params = column_text(stmt, 5);
  if (!params) return fail(error_from_result_code(kResultNull));
  // The JSON text null stands for no parameters and becomes an empty optional, while SQL NULL in
  // this column is an error. Other texts are kept as raw JSON, and one that cannot be read fails
  // the row.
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
  // The order is a contract: resolve_streams searches the resulting ids by bisection.
  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(db, prepare(db, "SELECT * FROM ot_stream_subscriptions ORDER BY id ASC")));
  std::vector<StreamSubscriptionRow> rows;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    QUORVEL_TRY_ASSIGN(StreamSubscriptionRow row, read_stream_subscription_row(stmt.get()));
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return rows;
}

CoreResult<void> refresh_stream_expiry(const BucketStorage& storage, const std::vector<StreamKey>& keys) {
  QUORVEL_TRY_ASSIGN(const std::int64_t now, now_micros(storage));
  // now + ttl seconds, clamped like a new subscription's expiry: SQLite would turn an overflowing
  // product into a REAL, which the INTEGER column refuses, and every later start would fail.
  sqlite3* db = storage.db();
  // The division finds the largest ttl that still fits. With now 0 it gives 9223372036854: that
  // ttl yields 9223372036854000000, and one second more would pass the limit and is clamped. Rows
  // without a ttl are left out, so a refresh cannot revive an unsubscribed stream.
  QUORVEL_TRY_ASSIGN(Statement stmt,
                     check_rc(db, prepare(db,
                                          "UPDATE ot_stream_subscriptions SET expires_at = CASE WHEN ttl > "
                                          "(9223372036854775807 - ?1) / 1000000 THEN 9223372036854775807 ELSE ?1 "
                                          "+ ttl * 1000000 END WHERE stream_name = ?2 AND local_params = ?3 AND "
                                          "ttl IS NOT NULL")));
  sqlite3_stmt* s = stmt.get();
  for (const StreamKey& key : keys) {
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(s, 1, now)));
    QUORVEL_TRY(check_rc(bind_text(s, 2, key.name)));
    QUORVEL_TRY(check_rc(bind_text(s, 3, key.params_text())));
    QUORVEL_TRY(run_to_end(s));
  }
  return {};
}

CoreResult<PrunedSubscriptions> prune_stream_subscriptions(const BucketStorage& storage, bool include_defaults) {
  QUORVEL_TRY_ASSIGN(const std::int64_t now, now_micros(storage));
  sqlite3* db = storage.db();
  {
    // Must run before the listing, or expired subscriptions would still be requested. A NULL
    // expires_at makes the first test NULL, so such a row can only go by the second. An expiry
    // equal to now has not lapsed yet.
    QUORVEL_TRY_ASSIGN(Statement del, check_rc(db, prepare(db,
                                                           "DELETE FROM ot_stream_subscriptions WHERE (expires_at < "
                                                           "?) OR (ttl IS NULL AND NOT active)")));
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(del.get(), 1, now)));
    QUORVEL_TRY(run_to_end(del.get()));
  }
  QUORVEL_TRY_ASSIGN(Statement list,
                     check_rc(db, prepare(db, "SELECT * FROM ot_stream_subscriptions WHERE ttl IS NOT NULL;")));
  auto request = std::make_shared<StreamSubscriptionsRequest>();
  request->include_defaults = include_defaults;
  PrunedSubscriptions pruned;
  int rc;
  while ((rc = sqlite3_step(list.get())) == SQLITE_ROW) {
    QUORVEL_TRY_ASSIGN(StreamSubscriptionRow row, read_stream_subscription_row(list.get()));
    // The request entry and the id are added in the same pass, which is what keeps their positions
    // equal; the service later refers to subscriptions by that position. A row skipped in one list
    // must be skipped in the other.
    request->subscriptions.push_back({std::move(row.stream_name), std::move(row.local_params), row.local_priority});
    pruned.ids.push_back(row.id);
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  pruned.request = std::move(request);
  return pruned;
}

// The row gets no ttl, so it survives pruning only while it is active. RETURNING hands back the
// assigned id and the defaults of the columns not named here.
CoreResult<StreamSubscriptionRow> insert_default_stream(sqlite3* db, std::string_view name) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db,
                                                          "INSERT INTO ot_stream_subscriptions (stream_name, active, "
                                                          "is_default) VALUES (?, TRUE, TRUE) RETURNING *;")));
  QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, name)));
  const int rc = sqlite3_step(stmt.get());
  // An insert that succeeds must return its row, so ending without one is reported as an internal
  // error.
  if (rc == SQLITE_DONE) return fail(CoreError::internal(ErrorCause::unspecified()));
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  QUORVEL_TRY_ASSIGN(StreamSubscriptionRow row, read_stream_subscription_row(stmt.get()));
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
  }
  return row;
}

// Name, priority and parameters are not bound, so changes made to them in memory are not stored.
CoreResult<void> update_stream_subscription(const BucketStorage& storage, const StreamSubscriptionRow& row) {
  sqlite3_stmt* s = storage.update_subscription();
  // SQLite refuses to bind a statement that is still in mid-run, so the cached one is reset first.
  sqlite3_reset(s);
  const int binds[] = {
      sqlite3_bind_int64(s, 1, row.id),
      sqlite3_bind_int(s, 2, row.active ? 1 : 0),
      sqlite3_bind_int(s, 3, row.is_default ? 1 : 0),
      bind_optional(s, 4, row.ttl),
      bind_optional(s, 5, row.expires_at),
      bind_optional(s, 6, row.last_synced_at),
  };
  for (int rc : binds) QUORVEL_TRY(check_rc(rc));
  return run_to_end(s);
}

CoreResult<void> delete_stream_subscription(const BucketStorage& storage, std::int64_t id) {
  sqlite3_stmt* s = storage.delete_subscription();
  sqlite3_reset(s);
  QUORVEL_TRY(check_rc(sqlite3_bind_int64(s, 1, id)));
  return run_to_end(s);
}

}  // namespace ostrel::core
