// Event forwarding to the page: each open database's changed tables ("table-updates:{key}", a JSON
// array of names) and its sync status ("sync-status:{key}", the status object), each emitted through
// the shell's cross-thread queue. Changes are coalesced before they cross to the main thread.
#pragma once

#include <cstdint>

#include "ostrel/database.hpp"
#include "runtime/task.hpp"
#include "shell/app_handle.hpp"

namespace bridge::internal {

struct ForwardingTasks {
  runtime::JoinHandle<void> table_updates;
  runtime::JoinHandle<void> sync_status;
};

// Spawns the table-updates task, then the sync-status task.
ForwardingTasks new_database_entry(const shell::AppHandle& app, std::int32_t event_key,
                                   const ostrel::client::SyncDatabase& database);

}  // namespace bridge::internal
