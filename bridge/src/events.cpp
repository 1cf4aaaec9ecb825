#include "events.hpp"

#include <memory>
#include <string>
#include <utility>

#include "json/writer.hpp"
#include "ostrel/status.hpp"
#include "ostrel/watch.hpp"

namespace bridge::internal {
namespace {

namespace client = ostrel::client;

// Payloads are written here, on the runtime; the main thread only delivers them.
runtime::Task<void> forward_table_updates(shell::AppHandle app, client::TableChangeStream stream,
                                          std::shared_ptr<const std::string> event) {
  for (;;) {
    client::TableSet changed = co_await client::watcher_next_change(stream);
    if (changed.empty()) continue;
    json::Writer names;
    names.begin_array();
    for (const std::string& name : changed) names.string(name);
    names.end_array();
    app.emit(*event, names.take());
  }
}

runtime::Task<void> forward_sync_status(shell::AppHandle app, client::SyncDatabase database, std::string event) {
  client::SyncStatusStream statuses = client::watch_sync_status(database);
  for (;;) {
    client::SyncStatusSnapshot status = co_await statuses.next();
    std::string payload;
    client::write_sync_status_json(*status, payload);
    app.emit(event, std::move(payload));
  }
}

}  // namespace

ForwardingTasks new_database_entry(const shell::AppHandle& app, std::int32_t event_key,
                                   const client::SyncDatabase& database) {
  // The watcher is registered now rather than when the task first runs, so that every write lease
  // released after the opening answers is reported, however late the task is scheduled.
  auto table_event = std::make_shared<const std::string>("table-updates:" + std::to_string(event_key));
  client::TableChangeStream stream = client::watch_table_updates(database);
  ForwardingTasks tasks;
  tasks.table_updates = runtime::spawn(forward_table_updates(app, std::move(stream), std::move(table_event)));
  tasks.sync_status = runtime::spawn(forward_sync_status(app, database, "sync-status:" + std::to_string(event_key)));
  return tasks;
}

}  // namespace bridge::internal
