// Stream subscriptions: the key that names one subscribed stream, the JSON form of a subscription
// change and the transaction that hands it to the extension, and the per-database registry of the
// streams the page holds handles for.
//
// The durable subscription lives in the extension's table and changes only through
// apply_subscription_change. The registry is what the client sends with every sync iteration: a key
// is listed from its first registration until its last handle goes or remove_stream_key drops it.
//
//   QUORVEL_TRY_ASSIGN(auto params, stream_parameters_text(page_params));
//   StreamKey key = make_stream_key("orders", params);
//   QUORVEL_TRY_ASSIGN(auto text, write_subscription_change_json(SubscribeChange{key, ttl, std::nullopt}));
//   QUORVEL_TRY(apply_subscription_change(writer, text));           // on a writer lease
//   StreamRegistration r = register_stream_subscription(registry, key);
//   if (r.keys) { /* tell the running iteration about *r.keys */ }
//   // dropping the last reference to r.handle takes the key out of the registry again
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "ostrel/sql.hpp"

namespace ostrel::client {

// Two keys are one stream when the names and the parameter texts are equal byte for byte; the
// texts come from stream_parameters_text, so equal objects give equal keys.
struct StreamKey {
  std::string name;
  std::optional<std::string> parameters;  // compact JSON text of an object

  friend bool operator==(const StreamKey&, const StreamKey&) = default;
};

// Keyed with a random key chosen once per process, so that the page cannot pick names that all
// land in one bucket.
struct StreamKeyHash {
  std::size_t operator()(const StreamKey& key) const;
};

StreamKey make_stream_key(std::string_view name, std::optional<std::string_view> parameters);

// The parameters as a key's text: compact JSON, members sorted by name at every level. A value that
// is not an object is refused with ArgumentError "Parameters should be a JSON object".
Result<std::optional<std::string>> stream_parameters_text(const std::optional<json::Value>& parameters);

// Writes {"name":NAME,"params":PARAMS} (PARAMS the text unchanged, or null): the form every key
// takes toward the extension.
void write_stream_key_json(const StreamKey& key, json::Writer& w);

struct SubscribeChange {
  StreamKey stream;
  std::optional<std::chrono::nanoseconds> ttl;
  std::optional<std::int32_t> priority;
};
struct UnsubscribeChange {
  StreamKey stream;
};
using SubscriptionChange = std::variant<SubscribeChange, UnsubscribeChange>;

// {"subscribe":{"stream":KEY,"ttl":SECONDS,"priority":N}} (ttl and priority only when given; the ttl
// in whole seconds, rounded half up) or {"unsubscribe":KEY}. JsonConversion when the change cannot
// be written: a negative ttl, or parameters that are not the text of one JSON object.
Result<std::string> write_subscription_change_json(const SubscriptionChange& change);

// Applies the change text through the extension's "subscriptions" operation in a transaction of its
// own, which a failure rolls back. ArgumentError "Connection already in transaction" when the
// connection has one open (it is left as it was); a failed COMMIT is the error.
// REQUIRES: `writer` is the writer connection, held by the caller alone (a writer lease).
Status apply_subscription_change(sqlite3* writer, std::string_view change_json);

class StreamSubscriptionHandle;
struct StreamRegistration;

// One per database, created empty; its lock is taken only around map work, never while waiting,
// and never together with another lock of the client.
class StreamSubscriptionRegistry {
 public:
  StreamSubscriptionRegistry() = default;
  StreamSubscriptionRegistry(const StreamSubscriptionRegistry&) = delete;
  StreamSubscriptionRegistry& operator=(const StreamSubscriptionRegistry&) = delete;

 private:
  friend class StreamSubscriptionHandle;
  friend StreamRegistration register_stream_subscription(const std::shared_ptr<StreamSubscriptionRegistry>& registry,
                                                         StreamKey key);
  friend std::vector<StreamKey> registered_stream_keys(const StreamSubscriptionRegistry& registry);
  friend void remove_stream_key(StreamSubscriptionRegistry& registry, const StreamKey& key);

  mutable std::mutex mutex_;
  // Weak: the registry lists a key only while the page holds its handle.
  std::unordered_map<StreamKey, std::weak_ptr<StreamSubscriptionHandle>, StreamKeyHash> entries_;
};

// The page's hold on one registered stream. Dropping the last reference releases it: the registry
// entry goes, unless a later registration or remove_stream_key has already replaced or removed it.
// Neither the extension nor a running iteration is told.
class StreamSubscriptionHandle {
 public:
  StreamSubscriptionHandle(const StreamSubscriptionHandle&) = delete;
  StreamSubscriptionHandle& operator=(const StreamSubscriptionHandle&) = delete;
  ~StreamSubscriptionHandle();

  const StreamKey& key() const { return key_; }
  // The registry the handle was registered in; the pointer keeps the database state alive.
  const std::shared_ptr<StreamSubscriptionRegistry>& registry() const { return registry_; }

 private:
  friend StreamRegistration register_stream_subscription(const std::shared_ptr<StreamSubscriptionRegistry>& registry,
                                                         StreamKey key);
  StreamSubscriptionHandle(StreamKey key, std::shared_ptr<StreamSubscriptionRegistry> registry)
      : key_(std::move(key)), registry_(std::move(registry)) {}

  StreamKey key_;
  std::shared_ptr<StreamSubscriptionRegistry> registry_;
  // Recognises the handle's own entry on release. It compares by owner, which still works once the
  // handle is being destroyed and every weak reference to it has expired.
  std::weak_ptr<StreamSubscriptionHandle> self_;
};

struct StreamRegistration {
  std::shared_ptr<StreamSubscriptionHandle> handle;
  // Every key of the registry (in no meaningful order), only when a new handle was made: then, and
  // only then, a running iteration must be told the new list.
  std::optional<std::vector<StreamKey>> keys;
};

// The live handle of the key when there is one; otherwise a new handle, whose entry replaces any
// entry of the key whose handle has gone.
// REQUIRES: `registry` is not null.
StreamRegistration register_stream_subscription(const std::shared_ptr<StreamSubscriptionRegistry>& registry,
                                                StreamKey key);

// A copy of every key, for the start of a sync iteration.
std::vector<StreamKey> registered_stream_keys(const StreamSubscriptionRegistry& registry);

// Takes the key out of the registry. Its live handles stay valid, with their own copy of the key.
void remove_stream_key(StreamSubscriptionRegistry& registry, const StreamKey& key);

}  // namespace ostrel::client
