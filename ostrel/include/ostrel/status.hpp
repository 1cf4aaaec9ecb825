// The sync status of one database object: what the engine last said about the download side,
// whether an upload is under way or failed, and the error that ended the last download iteration.
//
// The status is an immutable snapshot; every change builds a new one and replaces the current one
// whole, so a reader copies one pointer and never holds a lock while it looks at the status.
// Watchers wait on the change event of the snapshot they saw last.
//
//   SyncStatusStore store;
//   store.upload_started();
//   SyncStatusStream stream(store_ptr);                    // an aliasing pointer into the owner
//   SyncStatusSnapshot now = co_await stream.next();       // at once: the current snapshot
//   SyncStatusSnapshot later = co_await stream.next();     // after the next change(s)
//   std::string json;
//   write_sync_status_json(*later, json);
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/error.hpp"
#include "ostrel/sql.hpp"
#include "runtime/event.hpp"
#include "runtime/executor.hpp"

namespace ostrel::client {

// A signed 64-bit engine time, kept as the extension wrote it.
struct Timestamp {
  std::int64_t value = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct ProgressCounters {
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
  friend bool operator==(const ProgressCounters&, const ProgressCounters&) = default;
};

struct ActiveStreamSubscription {
  std::string name;
  std::optional<std::string> parameters;  // the object's exact text
  bool active = false;
  bool is_default = false;
  bool has_explicit_subscription = false;
  std::optional<Timestamp> expires_at;
  std::optional<Timestamp> last_synced_at;
  ProgressCounters progress;
  friend bool operator==(const ActiveStreamSubscription&, const ActiveStreamSubscription&) = default;
};

// The download status as the client keeps it: the per-priority status and the download details
// the extension also writes are not kept, only whether a download was under way.
struct DownloadSyncStatus {
  bool connected = false;
  bool connecting = false;
  std::vector<ActiveStreamSubscription> streams;
  bool downloading = false;  // the member was present and not null
  friend bool operator==(const DownloadSyncStatus&, const DownloadSyncStatus&) = default;
};

struct UploadIdle {};
struct Uploading {};
struct UploadFailed {
  OstrelError error;
};
using UploadState = std::variant<UploadIdle, Uploading, UploadFailed>;

// One snapshot, never changed once made except for its superseded flag, which the store sets when a
// newer snapshot replaces it.
class SyncStatusData {
 public:
  // REQUIRES: core is not null.
  SyncStatusData(UploadState upload_state, std::shared_ptr<const DownloadSyncStatus> core,
                 std::optional<OstrelError> download_error);
  SyncStatusData(const SyncStatusData&) = delete;
  SyncStatusData& operator=(const SyncStatusData&) = delete;

  const UploadState& upload_state() const { return upload_state_; }
  const DownloadSyncStatus& core() const { return *core_; }
  // The core as shared between snapshots: changes that keep it do not copy it.
  const std::shared_ptr<const DownloadSyncStatus>& shared_core() const { return core_; }
  const std::optional<OstrelError>& download_error() const { return download_error_; }
  bool is_superseded() const { return superseded_.load(std::memory_order_acquire); }

 private:
  friend class SyncStatusStore;
  friend class SyncStatusStream;

  const UploadState upload_state_;
  const std::shared_ptr<const DownloadSyncStatus> core_;
  const std::optional<OstrelError> download_error_;
  mutable std::atomic<bool> superseded_{false};  // the one field a change writes into an old snapshot
  runtime::Event changed_;                       // notified once, right after superseded_ is set
};

using SyncStatusSnapshot = std::shared_ptr<const SyncStatusData>;

// The current snapshot behind one lock, held only to copy or replace the pointer, and during the
// one SQL statement of apply_offline_status.
//
// Every change except upload_started and upload_failed leaves the upload state idle: an upload
// state is never carried into a newer snapshot. The download error is set by download_failed,
// cleared by download_completed and kept by every other change.
class SyncStatusStore {
 public:
  // Upload idle, core all false with no streams, no download error.
  SyncStatusStore();
  SyncStatusStore(const SyncStatusStore&) = delete;
  SyncStatusStore& operator=(const SyncStatusStore&) = delete;

  SyncStatusSnapshot current() const;

  // Reads the engine's offline status on `db` (a connection the caller holds alone) as the new
  // core. The snapshot is replaced even when the reading fails, then with the old core; the
  // reading's error is returned.
  Status apply_offline_status(sqlite3* db);
  void set_download_status(DownloadSyncStatus status);
  void download_completed();
  void download_failed(OstrelError error);
  void upload_started();
  void upload_failed(OstrelError error);
  void clear_upload_state();

  // For tests: `observer` sees every snapshot as it is installed, in order, while the store's lock is
  // held; a watcher sees only the snapshot current when it looks, and a state that lasts only until
  // the next change (an upload error while a download line arrives) may never be current then. The
  // observer must not call back into the store. None: no observer.
  void observe_for_testing(std::function<void(const SyncStatusData&)> observer);

 private:
  // Installs `next` as current, then marks the old snapshot superseded and wakes its watchers.
  void replace(std::unique_lock<std::mutex> lock, SyncStatusSnapshot next);

  mutable std::mutex mutex_;
  SyncStatusSnapshot current_;
  std::function<void(const SyncStatusData&)> observer_;
};

// "SELECT ostrel_offline_sync_status()" read as a DownloadSyncStatus. A failed step gives RawSqlite
// with the step's code, a NULL result (or no row) RawSqlite 5000, a text that is no status
// JsonConversion.
Result<DownloadSyncStatus> resolve_offline_sync_status(sqlite3* db);

// A watcher of one store. The first item is the current snapshot, given at once; each later item
// is the snapshot current when the reader asks again after a change, so several changes between
// two reads come as one item, the newest. The stream never ends by itself.
class SyncStatusStream {
 public:
  explicit SyncStatusStream(std::shared_ptr<const SyncStatusStore> store) : store_(std::move(store)) {}
  SyncStatusStream(SyncStatusStream&&) noexcept = default;
  SyncStatusStream& operator=(SyncStatusStream&&) = delete;
  SyncStatusStream(const SyncStatusStream&) = delete;
  SyncStatusStream& operator=(const SyncStatusStream&) = delete;

  // Cancellable: a cancelled wait keeps its listener, and the next call resumes that wait.
  // REQUIRES: the stream outlives the returned task; one call at a time.
  runtime::Task<SyncStatusSnapshot> next();

  // For tests: runs after a look that found the last snapshot still current and before the
  // listener exists, the moment a change is easiest to miss.
  std::function<void()> between_looks_for_testing;

 private:
  std::shared_ptr<const SyncStatusStore> store_;
  SyncStatusSnapshot last_;  // none before the first item
  std::optional<runtime::EventListener> listener_;
};

// Appends the status object the page receives, compact JSON with its members in a fixed order:
// {"core":{"connected":..,"connecting":..,"priority_status":[],"downloading":null|{"buckets":{}},
// "streams":[..]},"dataFlow":{"uploading":..,"downloadError":..,"uploadError":..}}; an error is
// {"name":"OstrelNativeError","message":<its display text>}.
void write_sync_status_json(const SyncStatusData& status, std::string& out);

}  // namespace ostrel::client
