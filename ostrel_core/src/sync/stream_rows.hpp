// The engine's statements over ot_stream_subscriptions: the application's subscription changes,
// the renewal and pruning of explicit subscriptions, and the row reads and write-backs of the
// stream resolution.
//
// Every operation runs on the storage's connection inside the caller's transaction. One-shot
// statements are prepared per call and finalized before it returns, also on failure; the cached
// ones of BucketStorage are reset before they are bound and after use.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "error.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/control_records.hpp"

namespace ostrel::core {

// The time to live of a subscription made without one: one day.
inline constexpr std::uint64_t kDefaultSubscriptionTtl = 86400;

// NOW + TTL seconds in microseconds, clamped to the largest signed 64-bit value (a ttl may be any
// unsigned 64-bit number of seconds, far beyond what the product can hold).
std::int64_t subscription_expiry(std::int64_t now, std::uint64_t ttl_seconds);

// Stores a subscribe (insert, or refresh of the existing (stream, parameters) row) or an
// unsubscribe (clears the row's ttl; no row is no error).
CoreResult<void> apply_subscription_change(const BucketStorage& storage, const SubscriptionChange& change);

// Decodes the row a "SELECT *" over ot_stream_subscriptions stands on.
CoreResult<StreamSubscriptionRow> read_stream_subscription_row(sqlite3_stmt* stmt);
// Every row, in ascending id.
CoreResult<std::vector<StreamSubscriptionRow>> load_stream_subscriptions(sqlite3* db);

// Renews the expiry of the explicit subscriptions named by `keys` to now plus their ttl.
CoreResult<void> refresh_stream_expiry(const BucketStorage& storage, const std::vector<StreamKey>& keys);

struct PrunedSubscriptions {
  std::shared_ptr<const StreamSubscriptionsRequest> request;
  std::vector<std::int64_t> ids;  // the n-th belongs to the n-th subscription of the request
};
// Deletes lapsed rows (expired, or without ttl and inactive), then lists the rows with a ttl.
CoreResult<PrunedSubscriptions> prune_stream_subscriptions(const BucketStorage& storage, bool include_defaults);

// A new active default-stream row for `name`, as stored.
CoreResult<StreamSubscriptionRow> insert_default_stream(sqlite3* db, std::string_view name);
// Writes back active, is_default, ttl, expires_at and last_synced_at of the row.
CoreResult<void> update_stream_subscription(const BucketStorage& storage, const StreamSubscriptionRow& row);
CoreResult<void> delete_stream_subscription(const BucketStorage& storage, std::int64_t id);

}  // namespace ostrel::core
