// Table watchers: how a task learns that tables of a local database changed.
//
// Every pool carries one registry. A writer release hands the registry the names of the tables its
// committed transactions changed; each registered watcher records them and wakes its reader. An
// AllTables watcher collects every name; a Filtered watcher only remembers that one of its tables
// changed (its reader receives an empty set).
//
//   TableChangeStream stream(register_table_watcher(pool->watchers(), AllTables{}));
//   TableSet changed = co_await watcher_next_change(stream);   // waits for the next commit
//   // releasing the stream unregisters its watcher
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "runtime/event.hpp"
#include "runtime/executor.hpp"

namespace ostrel::client {

using TableSet = std::unordered_set<std::string>;

struct AllTables {};
struct Filtered {
  TableSet tables;
};
using WatcherKind = std::variant<AllTables, Filtered>;

class TableWatcher;

// Lock order: the registry's lock, then a watcher's own lock (only while notifying).
struct TableWatcherRegistry {
  std::mutex mutex;
  std::vector<std::shared_ptr<TableWatcher>> watchers;  // in the order of registration
};

class TableWatcher {
 public:
  TableWatcher(WatcherKind kind, std::shared_ptr<TableWatcherRegistry> registry)
      : kind_(std::move(kind)), registry_(std::move(registry)) {}

  const WatcherKind& kind() const { return kind_; }
  const std::shared_ptr<TableWatcherRegistry>& registry() const { return registry_; }
  const runtime::Event& event() const { return event_; }

 private:
  friend void notify_table_watchers(TableWatcherRegistry& registry, const std::shared_ptr<const TableSet>& changed);
  friend std::optional<TableSet> take_table_changes(TableWatcher& watcher);

  const WatcherKind kind_;
  std::mutex pending_mutex_;  // AllTables only
  TableSet pending_;
  std::atomic<bool> dirty_{false};  // Filtered only
  std::shared_ptr<TableWatcherRegistry> registry_;
  runtime::Event event_;
};

std::shared_ptr<TableWatcher> register_table_watcher(const std::shared_ptr<TableWatcherRegistry>& registry,
                                                     WatcherKind kind);

// Called by the writer release with a non-empty set. Wakes a watcher only when it goes from nothing
// pending to something pending.
void notify_table_watchers(TableWatcherRegistry& registry, const std::shared_ptr<const TableSet>& changed);

// The pending names (AllTables) or an empty set when one of the tables changed (Filtered); nothing
// when no change is pending.
std::optional<TableSet> take_table_changes(TableWatcher& watcher);

// Removes every reference to this very watcher from its registry; the others keep their order.
void unregister_table_watcher(TableWatcher& watcher);

// What a registering caller holds; releasing it unregisters the watcher.
class TableChangeStream {
 public:
  explicit TableChangeStream(std::shared_ptr<TableWatcher> watcher) : watcher_(std::move(watcher)) {}
  TableChangeStream(TableChangeStream&&) noexcept = default;
  TableChangeStream& operator=(TableChangeStream&&) = delete;
  TableChangeStream(const TableChangeStream&) = delete;
  TableChangeStream& operator=(const TableChangeStream&) = delete;
  ~TableChangeStream();

  TableWatcher& watcher() const { return *watcher_; }

  // For tests: runs in watcher_next_change after a first look that found nothing and before the
  // listener for the second look exists, the moment a notification is easiest to lose.
  std::function<void()> between_looks_for_testing;

 private:
  friend runtime::Task<TableSet> watcher_next_change(TableChangeStream& stream);
  std::shared_ptr<TableWatcher> watcher_;
  std::optional<runtime::EventListener> listener_;
};

// The next set of changed names; never ends by itself. Cancellable.
runtime::Task<TableSet> watcher_next_change(TableChangeStream& stream);

}  // namespace ostrel::client
