#include "registry.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "open.hpp"

namespace bridge::internal {
namespace {

bool is_document_scoped(const HandleTarget& target) {
  return !std::holds_alternative<std::shared_ptr<DatabaseEntry>>(target.target);
}

}  // namespace

HandleId HandleRegistry::register_handle(HandleTarget target) {
  const HandleId id = next_id_.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(lock_);
  table_.emplace(id, std::move(target));
  return id;
}

std::optional<HandleId> HandleRegistry::register_for_document(HandleTarget target) {
  {
    // The retirement check and the insertion share one hold of the lock, so a retirement either
    // sees this handle and removes it, or comes first and this registration is refused. The id is
    // taken only for a registration that happens, so a refusal leaves no gap in the ids.
    std::lock_guard lock(lock_);
    if (target.document.empty() || !retired_.contains(target.document)) {
      const HandleId id = next_id_.fetch_add(1, std::memory_order_relaxed);
      table_.emplace(id, std::move(target));
      return id;
    }
  }
  // A lease dropped here gives the writer back, which takes the pool's and the watchers' locks:
  // not under ours.
  target = HandleTarget{};
  return std::nullopt;
}

BridgeResult<void> HandleRegistry::remove_handle(HandleId id) {
  std::lock_guard lock(lock_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::unexpected(BridgeError{InvalidHandle{id}});
  // The table's reference goes while the lock is held: when it was the last one, the target's
  // release runs here (lock order: this lock, then the pool's and the watchers').
  table_.erase(it);
  return {};
}

BridgeResult<HandleTarget> HandleRegistry::lookup_handle(HandleId id) const {
  std::lock_guard lock(lock_);
  auto it = table_.find(id);
  if (it == table_.end()) return std::unexpected(BridgeError{InvalidHandle{id}});
  return it->second;
}

std::size_t HandleRegistry::retire_document(std::string_view document) {
  // An empty tag is the caller that is no document; it never retires.
  if (document.empty()) return 0;
  std::vector<HandleTarget> removed;
  {
    std::lock_guard lock(lock_);
    if (!retired_.contains(document)) retired_.emplace(document);
    for (auto it = table_.begin(); it != table_.end();) {
      if (it->second.document == document && is_document_scoped(it->second)) {
        removed.push_back(std::move(it->second));
        it = table_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The removed targets are released here, after the lock: a retirement may drop several leases
  // at once, and each writer release runs SQL and notifies watchers.
  const std::size_t count = removed.size();
  removed.clear();
  return count;
}

HandleCounts HandleRegistry::counts() const {
  HandleCounts counts;
  std::vector<std::shared_ptr<ostrel::client::ConnectionPool>> pools;
  {
    std::lock_guard lock(lock_);
    for (const auto& [id, handle] : table_) {
      if (const auto* entry = std::get_if<std::shared_ptr<DatabaseEntry>>(&handle.target)) {
        ++counts.databases;
        if ((*entry)->pool && std::ranges::find(pools, (*entry)->pool) == pools.end()) pools.push_back((*entry)->pool);
      } else if (std::holds_alternative<std::shared_ptr<LeasedConnection>>(handle.target)) {
        ++counts.connections;
      } else {
        ++counts.subscriptions;
      }
    }
  }
  // Looking at the writer takes and gives back its lock, which may hand it to a waiter: not under
  // the table's lock.
  for (const auto& pool : pools) {
    if (pool->has_readers()) {
      counts.readers_out += static_cast<std::size_t>(ostrel::client::kPoolReaderCount) - pool->free_reader_count();
    }
    if (!pool->writer_is_free()) ++counts.writers_out;
  }
  return counts;
}

}  // namespace bridge::internal
