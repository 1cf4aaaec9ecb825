// The handle registry: the ids the page holds for open databases, connection leases and stream
// subscriptions, and what each stands for. Ids count from 0, kinds mixed, and are never reused.
//
// Every handle records the page-generation tag of the document that made it. A document that went
// away (a reload, a navigation, an ended web process) is retired: its leases and subscriptions are
// removed as a CloseHandle would, and a lease or subscription that is still being made for it is
// released instead of registered. Its Database handles stay (closing them would end the entry while
// the new document reopens the same name).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "bridge/error.hpp"
#include "bridge/records.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/streams.hpp"
#include "runtime/mutex.hpp"

namespace bridge::internal {

struct DatabaseEntry;  // open.hpp

// A connection lease as the page holds it: one statement at a time runs on it, under its lock.
using LeasedConnection = runtime::AsyncMutex<ostrel::client::ConnectionLease>;

struct HandleTarget {
  std::variant<std::shared_ptr<DatabaseEntry>, std::shared_ptr<LeasedConnection>,
               std::shared_ptr<ostrel::client::StreamSubscriptionHandle>>
      target;
  // The page-generation tag of the calling document; empty for a caller that is no document.
  std::string document;
};

// What the registry holds at one moment, for tests and development builds: its handles by kind, and
// the connections that the pools of its databases have out, to the page's leases or to the sync
// client's own work. Several Database handles of one name share one pool, counted once.
struct HandleCounts {
  std::size_t databases = 0;
  std::size_t connections = 0;
  std::size_t subscriptions = 0;
  std::size_t readers_out = 0;
  std::size_t writers_out = 0;

  friend bool operator==(const HandleCounts&, const HandleCounts&) = default;
};

class HandleRegistry {
 public:
  HandleRegistry() = default;
  HandleRegistry(const HandleRegistry&) = delete;
  HandleRegistry& operator=(const HandleRegistry&) = delete;

  HandleId register_handle(HandleTarget target);
  // As register_handle, unless the target's document has retired: then the target is dropped (its
  // release runs here, outside the table lock) and none is returned.
  std::optional<HandleId> register_for_document(HandleTarget target);
  // Removes the id (any kind); the table's reference to the target goes while the lock is held.
  BridgeResult<void> remove_handle(HandleId id);
  // A new reference to the target.
  BridgeResult<HandleTarget> lookup_handle(HandleId id) const;
  // Marks the document retired and removes its Connection and StreamSubscription handles, as
  // remove_handle would. Returns how many were removed.
  std::size_t retire_document(std::string_view document);
  HandleCounts counts() const;

 private:
  std::atomic<HandleId> next_id_{0};
  mutable std::mutex lock_;
  std::unordered_map<HandleId, HandleTarget> table_;
  std::set<std::string, std::less<>> retired_;
};

}  // namespace bridge::internal
