#include "open.hpp"

#include <sqlite3.h>

#include <utility>

#include "base/try.hpp"
#include "events.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "other_files.hpp"

namespace bridge::internal {

namespace client = ostrel::client;

DatabaseEntry::DatabaseEntry(client::SyncDatabase sync_database, runtime::JoinHandle<void> table_task,
                             runtime::JoinHandle<void> status_task, std::int32_t key,
                             std::shared_ptr<client::ConnectionPool> connections)
    : database(std::move(sync_database)),
      table_updates(std::move(table_task)),
      sync_status(std::move(status_task)),
      event_key(key),
      pool(std::move(connections)) {}

DatabaseEntry::~DatabaseEntry() {
  if (table_updates.valid()) table_updates.abort();
  if (sync_status.valid()) sync_status.abort();
}

namespace {

constexpr const char* kNameRefused = "database name must be \":memory:\" or a file in the application data folder";

client::Status refuse_name() {
  return std::unexpected(client::ostrel_error_from_kind(client::ArgumentError{kNameRefused}));
}

// The path's components without the empty one a trailing separator leaves.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const std::filesystem::path& part : path) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The one connection of ":memory:". The update hooks are installed here so that a failure is the
// opening's error; the pool's own installation then finds them in place.
client::Result<std::shared_ptr<client::ConnectionPool>> open_memory_pool() {
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  QUORVEL_TRY_ASSIGN(client::Connection only, client::open_database(":memory:", kFlags));
  QUORVEL_TRY(refuse_other_files(only.get()));
  sqlite3_busy_timeout(only.get(), 5000);
  QUORVEL_TRY(client::install_update_hooks(only.get()));
  return client::single_connection_pool(std::move(only));
}

}  // namespace

client::Status check_database_name(std::string_view name, const std::filesystem::path& app_data_dir) {
  if (name == ":memory:") return {};
  const std::filesystem::path path(name);
  // A relative name would depend on the working folder, and "file:" names are relative by this rule.
  if (!path.is_absolute() || !app_data_dir.is_absolute()) return refuse_name();
  const std::filesystem::path normal = path.lexically_normal();
  // "/data/app/orders/" names a folder, not a file.
  if (!normal.has_filename()) return refuse_name();
  const std::vector<std::filesystem::path> folder = components(app_data_dir.lexically_normal());
  const std::vector<std::filesystem::path> file = components(normal);
  // Component by component, so that /data/app2/x is not taken for a file of /data/app, and the
  // folder itself is no file in it.
  if (file.size() <= folder.size()) return refuse_name();
  for (std::size_t i = 0; i < folder.size(); ++i) {
    if (file[i] != folder[i]) return refuse_name();
  }
  return {};
}

client::Result<std::shared_ptr<DatabaseEntry>> open_bridge_database(OpenDatabases& databases,
                                                                    const shell::AppHandle& app,
                                                                    const std::string& name, std::string schema,
                                                                    const std::filesystem::path& app_data_dir) {
  QUORVEL_TRY(check_database_name(name, app_data_dir));
  std::lock_guard lock(databases.lock_);
  auto known = databases.by_name_.find(name);
  if (known != databases.by_name_.end()) {
    if (std::shared_ptr<DatabaseEntry> live = known->second.lock()) return live;
  }

  QUORVEL_TRY(client::load_core_extension());
  std::shared_ptr<client::ConnectionPool> pool;
  if (name == ":memory:") {
    QUORVEL_TRY_ASSIGN(pool, open_memory_pool());
  } else {
    QUORVEL_TRY_ASSIGN(pool, client::open_connection_pool(name, refuse_other_files));
  }

  // From here on nothing fails. The schema is the page's text, read by the engine at the first
  // lease, so a schema it refuses fails there and not here.
  client::SyncEnvironment environment(client::make_http_client(), pool, client::runtime_timer());
  client::SyncDatabase database =
      client::new_sync_database(std::move(environment), client::schema_from_json(std::move(schema)));
  // The actors run detached on their own references: closing the entry does not stop a
  // synchronisation that a connect started.
  client::spawn_sync_actors(client::create_sync_actors(database));

  const std::int32_t event_key = databases.next_event_key_.fetch_add(1, std::memory_order_relaxed);
  ForwardingTasks tasks = new_database_entry(app, event_key, database);
  auto entry = std::make_shared<DatabaseEntry>(std::move(database), std::move(tasks.table_updates),
                                               std::move(tasks.sync_status), event_key, std::move(pool));
  databases.by_name_.insert_or_assign(name, std::weak_ptr<DatabaseEntry>(entry));
  return entry;
}

}  // namespace bridge::internal
