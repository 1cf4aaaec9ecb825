// Stream subscriptions as the bridge reaches them through the database object.
#include <utility>

#include "base/try.hpp"
#include "db/state.hpp"
#include "ostrel/database.hpp"

namespace ostrel::client {

// Parameters that are not a JSON object fail here with an ArgumentError, before a request exists.
// Absent parameters pass as nullopt, which the key's JSON later shows as null.
Result<StreamSubscriptionRequest> prepare_stream_request(const SyncDatabase& database, std::string name,
                                                         const std::optional<json::Value>& parameters) {
  QUORVEL_TRY_ASSIGN(std::optional<std::string> text, stream_parameters_text(parameters));
  return StreamSubscriptionRequest{database, std::move(name), std::move(text)};
}

// The database comes by value, so the coroutine's frame holds its own copy while it waits for the
// lease.
runtime::Task<Status> change_stream_subscription(SyncDatabase database, SubscriptionChange change) {
  // The JSON is written before the lease is asked for, so a change that cannot be written never
  // waits for the writer.
  QUORVEL_CO_TRY_ASSIGN(std::string text, write_subscription_change_json(change));
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await acquire_connection(database.state(), /*write=*/true));
  co_return apply_subscription_change(lease.connection(), text);
}

StreamRegistration register_stream_subscription(const SyncDatabase& database, StreamKey key) {
  return register_stream_subscription(stream_registry(database.state()), std::move(key));
}

std::vector<StreamKey> registered_stream_keys(const SyncDatabase& database) {
  return registered_stream_keys(database.state()->streams);
}

void remove_stream_key(const SyncDatabase& database, const StreamKey& key) {
  remove_stream_key(database.state()->streams, key);
}

}  // namespace ostrel::client
