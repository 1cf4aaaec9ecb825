// The database object: construction, the actors' installation and spawning, the coordinator's sends
// and the readers that reach the state through the object.
#include <utility>

#include "db/state.hpp"
#include "ostrel/database.hpp"
#include "runtime/time.hpp"
#include "sync/coordinator.hpp"

namespace ostrel::client {
namespace {

class RuntimeTimer final : public Timer {
 public:
  runtime::Task<void> sleep(std::chrono::nanoseconds duration) const override { return runtime::sleep(duration); }
};

}  // namespace

std::shared_ptr<Timer> runtime_timer() {
  static const std::shared_ptr<Timer> timer = std::make_shared<RuntimeTimer>();
  return timer;
}

SyncDatabase new_sync_database(SyncEnvironment environment, Schema schema) {
  auto coordinator = std::make_shared<SyncCoordinator>();
  auto state = std::make_shared<DatabaseState>(std::move(environment), std::move(schema), coordinator);
  return SyncDatabase(std::move(coordinator), std::move(state));
}

SyncActors create_sync_actors(const SyncDatabase& database) {
  runtime::Receiver<DownloadMessage> download = database.coordinator()->install_download_actor();
  runtime::Receiver<UploadMessage> upload = database.coordinator()->install_upload_actor();
  return SyncActors{download_actor(database.state(), std::move(download)),
                    upload_actor(database.state(), std::move(upload))};
}

SyncActorHandles spawn_sync_actors(SyncActors actors) {
  runtime::JoinHandle<void> download = runtime::spawn(std::move(actors.download));
  runtime::JoinHandle<void> upload = runtime::spawn(std::move(actors.upload));
  return SyncActorHandles{std::move(download), std::move(upload)};
}

runtime::Task<void> connect(SyncDatabase database, SyncOptions options) {
  database.state()->set_retry_delay(options.retry_delay);
  database.state()->set_upload_time_limit(options.upload_time_limit);
  std::shared_ptr<BackendConnector> connector = options.connector;
  // The upload actor first: the download iteration that the Start begins sends a TriggerUpload as soon
  // as its stream is set up, and an upload actor that has not yet taken its own Start acknowledges it
  // with no pass (idle, nothing to upload through) or hands it to the pass that the Start then drops.
  // The trigger would be lost, and with it the upload of what was queued meanwhile and the write
  // checkpoint that the downloaded data waits for.
  UploadActorCommand start_upload = StartUpload{std::move(connector)};
  co_await send_to_upload_actor(database.coordinator(), std::move(start_upload));
  DownloadActorCommand start_download = StartDownload{std::move(options)};
  co_await send_to_download_actor(database.coordinator(), std::move(start_download));
}

runtime::Task<void> disconnect(SyncDatabase database) {
  // Commands are named before the await: g++ 12 destroys a temporary built inside co_await twice.
  DownloadActorCommand stop_download = StopDownload{};
  co_await send_to_download_actor(database.coordinator(), std::move(stop_download));
  UploadActorCommand stop_upload = StopUpload{};
  co_await send_to_upload_actor(database.coordinator(), std::move(stop_upload));
}

runtime::Task<void> resolve_offline_state(SyncDatabase database) {
  DownloadActorCommand command = ResolveOfflineState{};
  co_await send_to_download_actor(database.coordinator(), std::move(command));
}

runtime::Task<void> update_subscriptions(SyncDatabase database, std::vector<StreamKey> keys) {
  DownloadActorCommand command = UpdateSubscriptions{std::move(keys)};
  co_await send_to_download_actor(database.coordinator(), std::move(command));
}

runtime::Task<Status> ensure_initialized(SyncDatabase database) {
  co_return co_await ensure_initialized(database.state());
}

runtime::Task<Result<ConnectionLease>> acquire_connection(SyncDatabase database, bool write) {
  co_return co_await acquire_connection(database.state(), write);
}

runtime::Task<void> retry_wait(std::shared_ptr<DatabaseState> state) {
  std::optional<std::chrono::nanoseconds> delay = state->retry_delay();
  if (delay && delay->count() != 0) {
    co_await state->environment.timer->sleep(*delay);
  } else {
    co_await runtime::yield_once();
  }
}

SyncStatusSnapshot current_sync_status(const SyncDatabase& database) { return database.state()->status.current(); }

SyncStatusStream watch_sync_status(const SyncDatabase& database) {
  return SyncStatusStream(status_store(database.state()));
}

TableChangeStream watch_table_updates(const SyncDatabase& database) {
  return TableChangeStream(register_table_watcher(database.state()->environment.pool->watchers(), AllTables{}));
}

}  // namespace ostrel::client
