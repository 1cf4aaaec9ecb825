// Opening a database for the page: one entry per name, shared by every Database handle of that name,
// with the sync client's database, its two actors (running detached) and the two event-forwarding
// tasks. Openings are serialised by the map's lock, held across the whole opening.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/database.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/sql.hpp"
#include "runtime/task.hpp"
#include "shell/app_handle.hpp"

namespace bridge::internal {

struct DatabaseEntry {
  DatabaseEntry(ostrel::client::SyncDatabase database, runtime::JoinHandle<void> table_updates,
                runtime::JoinHandle<void> sync_status, std::int32_t event_key,
                std::shared_ptr<ostrel::client::ConnectionPool> pool);
  DatabaseEntry(const DatabaseEntry&) = delete;
  DatabaseEntry& operator=(const DatabaseEntry&) = delete;
  // Aborts both forwarding tasks; the sync client's actors keep running on their own references.
  ~DatabaseEntry();

  ostrel::client::SyncDatabase database;
  runtime::JoinHandle<void> table_updates;
  runtime::JoinHandle<void> sync_status;
  std::int32_t event_key;
  // The database's pool, the one its environment holds: read by HandleRegistry::counts.
  std::shared_ptr<ostrel::client::ConnectionPool> pool;
};

class OpenDatabases {
 public:
  OpenDatabases() = default;
  OpenDatabases(const OpenDatabases&) = delete;
  OpenDatabases& operator=(const OpenDatabases&) = delete;

 private:
  friend ostrel::client::Result<std::shared_ptr<DatabaseEntry>> open_bridge_database(OpenDatabases&,
                                                                                     const shell::AppHandle&,
                                                                                     const std::string&, std::string,
                                                                                     const std::filesystem::path&);
  std::mutex lock_;
  std::unordered_map<std::string, std::weak_ptr<DatabaseEntry>> by_name_;
  std::atomic<std::int32_t> next_event_key_{0};
};

// The names the page may open: exactly ":memory:", or an absolute path that lies, after lexical
// normalisation (".", "..", repeated "/"), inside `app_data_dir`. Anything else: ArgumentError
// "database name must be \":memory:\" or a file in the application data folder".
ostrel::client::Status check_database_name(std::string_view name, const std::filesystem::path& app_data_dir);

// The live entry of `name`, or a new one (the schema text is then handed to the new database;
// for a live entry it is dropped unread). Blocks the calling thread while it opens files.
// REQUIRES: called off the runtime's worker threads (the runtime's blocking pool).
ostrel::client::Result<std::shared_ptr<DatabaseEntry>> open_bridge_database(OpenDatabases& databases,
                                                                            const shell::AppHandle& app,
                                                                            const std::string& name, std::string schema,
                                                                            const std::filesystem::path& app_data_dir);

}  // namespace bridge::internal
