/*
 * Passes the names of changed tables to registered watchers and lets a coroutine wait for the next
 * change. A notification first records the change in the watcher, then wakes its event; the
 * waiting side takes what was recorded and so clears it. A watcher of all tables gathers names
 * under its own mutex, while a filtered one keeps just an atomic flag. The registry's list holds
 * strong references, so a watcher stays listed until it is unregistered, as the stream's
 * destructor does.
 */
#include "ostrel/watch.hpp"

#include <algorithm>
#include <utility>

namespace ostrel::client {

std::shared_ptr<TableWatcher> register_table_watcher(const std::shared_ptr<TableWatcherRegistry>& registry,
                                                     WatcherKind kind) {
  auto watcher = std::make_shared<TableWatcher>(std::move(kind), registry);
  std::lock_guard lock(registry->mutex);
  registry->watchers.push_back(watcher);
  return watcher;
}

void notify_table_watchers(TableWatcherRegistry& registry, const std::shared_ptr<const TableSet>& changed) {
  std::lock_guard lock(registry.mutex);
  for (const auto& watcher : registry.watchers) {
    if (std::holds_alternative<AllTables>(watcher->kind_)) {
      std::lock_guard own(watcher->pending_mutex_);
      // Only the step from empty to filled wakes listeners. If {a} is pending and {b} arrives, no
      // second wake is sent, and the next take returns both.
      const bool was_empty = watcher->pending_.empty();
      watcher->pending_.insert(changed->begin(), changed->end());
      if (was_empty) watcher->event_.notify_all();
      continue;
    }
    const TableSet& tables = std::get<Filtered>(watcher->kind_).tables;
    const bool touched = std::ranges::any_of(*changed, [&](const std::string& t) { return tables.contains(t); });
    // The exchange makes a burst of matching changes wake listeners once, until a take clears the
    // flag.
    if (touched && !watcher->dirty_.exchange(true)) watcher->event_.notify_all();
  }
}

std::optional<TableSet> take_table_changes(TableWatcher& watcher) {
  if (std::holds_alternative<AllTables>(watcher.kind_)) {
    std::lock_guard own(watcher.pending_mutex_);
    if (watcher.pending_.empty()) return std::nullopt;
    return std::exchange(watcher.pending_, TableSet{});
  }
  // A filtered watcher reports a change as an empty set, without names, so callers must tell that
  // from nullopt, which means no change.
  if (watcher.dirty_.exchange(false)) return TableSet{};
  return std::nullopt;
}

void unregister_table_watcher(TableWatcher& watcher) {
  // The removed references go after the lock: the last one may destroy the watcher.
  std::vector<std::shared_ptr<TableWatcher>> removed;
  {
    std::lock_guard lock(watcher.registry()->mutex);
    auto& list = watcher.registry()->watchers;
    auto tail = std::stable_partition(list.begin(), list.end(),
                                      [&](const std::shared_ptr<TableWatcher>& w) { return w.get() != &watcher; });
    std::move(tail, list.end(), std::back_inserter(removed));
    list.erase(tail, list.end());
  }
}

TableChangeStream::~TableChangeStream() {
  // The listener came from the watcher's event, so it goes first, while watcher_ still holds the
  // watcher.
  listener_.reset();
  if (watcher_) unregister_table_watcher(*watcher_);
}

runtime::Task<TableSet> watcher_next_change(TableChangeStream& stream) {
  for (;;) {
    // A listener left in the stream by an earlier call that did not finish is waited on first.
    // Waking promises nothing by itself, so the changes are looked at again after it.
    if (stream.listener_) {
      co_await stream.listener_->wait();
      stream.listener_.reset();
    }
    if (auto changes = take_table_changes(*stream.watcher_)) co_return std::move(*changes);
    if (stream.between_looks_for_testing) stream.between_looks_for_testing();
    // Listening before the second look keeps a notification that comes between the two looks.
    stream.listener_ = stream.watcher_->event().listen();
    if (auto changes = take_table_changes(*stream.watcher_)) {
      stream.listener_.reset();
      co_return std::move(*changes);
    }
  }
}

}  // namespace ostrel::client
