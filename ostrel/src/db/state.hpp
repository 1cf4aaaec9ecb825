// The part of a SyncDatabase that all work on the database shares: the actors, the iterations, the
// upload passes and the stream-subscription handles hold only this, and reach the coordinator through
// a weak reference.
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "ostrel/database.hpp"
#include "ostrel/schema.hpp"
#include "ostrel/status.hpp"
#include "ostrel/streams.hpp"
#include "sync/coordinator.hpp"
#include "sync/upload_clock.hpp"
#include "util/shared_future.hpp"

namespace ostrel::client {

struct DatabaseState {
  DatabaseState(SyncEnvironment env, Schema app_schema, std::weak_ptr<SyncCoordinator> coordinator_ref)
      : environment(std::move(env)),
        schema(std::make_shared<const Schema>(std::move(app_schema))),
        coordinator(std::move(coordinator_ref)) {}

  std::optional<std::chrono::nanoseconds> retry_delay() const {
    std::lock_guard lock(timings_lock_);
    return retry_delay_;
  }
  void set_retry_delay(std::chrono::nanoseconds delay) {
    std::lock_guard lock(timings_lock_);
    retry_delay_ = delay;
  }
  std::chrono::nanoseconds upload_time_limit() const {
    std::lock_guard lock(timings_lock_);
    return upload_time_limit_;
  }
  void set_upload_time_limit(std::chrono::nanoseconds limit) {
    std::lock_guard lock(timings_lock_);
    upload_time_limit_ = limit;
  }

  const SyncEnvironment environment;
  SharedFuture initialisation;
  const std::shared_ptr<const Schema> schema;
  const std::weak_ptr<SyncCoordinator> coordinator;
  SyncStatusStore status;
  StreamSubscriptionRegistry streams;
  // What the upload time limit counts; the completions of CRUD transactions pause it.
  UploadClock upload_clock;

 private:
  mutable std::mutex timings_lock_;  // the retry delay and the upload time limit
  std::optional<std::chrono::nanoseconds> retry_delay_;
  std::chrono::nanoseconds upload_time_limit_{kUploadTimeLimit};
};

// Views of the state's parts that keep the whole state alive.
inline std::shared_ptr<SyncStatusStore> status_store(const std::shared_ptr<DatabaseState>& state) {
  return {state, &state->status};
}
inline std::shared_ptr<StreamSubscriptionRegistry> stream_registry(const std::shared_ptr<DatabaseState>& state) {
  return {state, &state->streams};
}

runtime::Task<Status> ensure_initialized(std::shared_ptr<DatabaseState> state);
runtime::Task<Result<ConnectionLease>> acquire_connection(std::shared_ptr<DatabaseState> state, bool write);

// Between download iterations and after a failed upload: the retry delay of the last connect, or,
// when none is set or it is zero, one turn of the scheduler.
runtime::Task<void> retry_wait(std::shared_ptr<DatabaseState> state);

// The actors as they are built by create_sync_actors.
runtime::Task<void> download_actor(std::shared_ptr<DatabaseState> state, runtime::Receiver<DownloadMessage> commands);
runtime::Task<void> upload_actor(std::shared_ptr<DatabaseState> state, runtime::Receiver<UploadMessage> commands);

}  // namespace ostrel::client
