// The connectors of the page's databases, by the database's handle (the `nativeHandle` the bridge gave
// the page). Created empty at start-up as managed state; `ostrel_connect` inserts (replacing an earlier
// entry for the same handle) and `ostrel_update_token` looks up. Entries are never removed.
//
// Lock order: the registry's lock, then a connector's own token lock; never the reverse. No lock is
// held across a network call.
//
//   registry.insert(handle, state);
//   bool found = registry.with_entry(handle, [&](connector::StoreConnectorState& s) {
//     connector::set_token(s, token);
//   });
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace quorvel {

namespace connector {
// The shared state of one database's back-end connector; defined with the connector.
struct StoreConnectorState;
}  // namespace connector

class ConnectorRegistry {
 public:
  ConnectorRegistry() : inner_(std::make_unique<Inner>()) {}

  // Records `state` for `handle`, releasing the registry's reference to an earlier entry.
  void insert(std::uint64_t handle, std::shared_ptr<connector::StoreConnectorState> state) {
    std::lock_guard lock(inner_->mutex);
    inner_->entries.insert_or_assign(handle, std::move(state));
  }

  // Runs `fn` on the entry of `handle` while the registry is locked; false when there is none.
  bool with_entry(std::uint64_t handle, const std::function<void(connector::StoreConnectorState&)>& fn) {
    std::lock_guard lock(inner_->mutex);
    auto found = inner_->entries.find(handle);
    if (found == inner_->entries.end()) return false;
    fn(*found->second);
    return true;
  }

  std::size_t size() const {
    std::lock_guard lock(inner_->mutex);
    return inner_->entries.size();
  }

 private:
  struct Inner {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::shared_ptr<connector::StoreConnectorState>> entries;
  };
  // Behind a pointer, so that the registry can be moved into the shell's managed state.
  std::unique_ptr<Inner> inner_;
};

}  // namespace quorvel
