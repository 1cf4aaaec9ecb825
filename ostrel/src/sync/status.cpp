/*
 * Keeps the client's sync status as a chain of immutable snapshots and lets readers follow it. A
 * state change in the store takes the mutex, builds a new snapshot from the parts of the current
 * one that it keeps, and hands both the lock and the snapshot to replace(), which swaps it in,
 * marks the old one superseded and wakes its listeners. A stream remembers the snapshot it gave
 * last and waits on that snapshot's own event, so it may skip intermediate states but still learns
 * that a newer one exists. The offline status is read from the extension by SQL, on the caller's
 * connection.
 */
#include "ostrel/status.hpp"

#include <string_view>
#include <utility>

#include "base/try.hpp"
#include "sync/records.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kOfflineStatusSql = "SELECT ostrel_offline_sync_status()";
constexpr int kMissingValue = 5000;

SyncStatusSnapshot make_snapshot(UploadState upload, std::shared_ptr<const DownloadSyncStatus> core,
                                 std::optional<OstrelError> download_error) {
  return std::make_shared<const SyncStatusData>(std::move(upload), std::move(core), std::move(download_error));
}

}  // namespace

SyncStatusData::SyncStatusData(UploadState upload_state, std::shared_ptr<const DownloadSyncStatus> core,
                               std::optional<OstrelError> download_error)
    : upload_state_(std::move(upload_state)), core_(std::move(core)), download_error_(std::move(download_error)) {
  // Snapshots share the core by pointer, so a null one is stopped here, before any reader can
  // dereference it.
  if (!core_) fatal("SyncStatusData: a snapshot without a core");
}

SyncStatusStore::SyncStatusStore()
    : current_(make_snapshot(UploadIdle{}, std::make_shared<const DownloadSyncStatus>(), std::nullopt)) {}

SyncStatusSnapshot SyncStatusStore::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void SyncStatusStore::observe_for_testing(std::function<void(const SyncStatusData&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void SyncStatusStore::replace(std::unique_lock<std::mutex> lock, SyncStatusSnapshot next) {
  // The observer runs with the mutex held and before the swap, so it must not call back into the
  // store: the mutex is not recursive.
  if (observer_) observer_(*next);
  SyncStatusSnapshot old = std::exchange(current_, std::move(next));
  // The flag before the wake-up: a watcher that listened after its first look sees one or the other.
  if (!old->superseded_.exchange(true, std::memory_order_acq_rel)) old->changed_.notify_all();
  lock.unlock();
  // `old` may be the last reference; it goes after the lock.
}

Status SyncStatusStore::apply_offline_status(sqlite3* db) {
  std::unique_lock lock(mutex_);
  // The reference stays valid because the held lock keeps current_ in place; what is reused from
  // it is copied into the new snapshot before replace() swaps.
  const SyncStatusData& now = *current_;
  // The statement runs under the lock so that a concurrent set_download_status cannot be
  // overwritten by an older reading.
  Result<DownloadSyncStatus> read = resolve_offline_sync_status(db);
  // A failed read keeps the previous core, yet a snapshot is still published and watchers still
  // wake; the caller gets the error afterwards.
  std::shared_ptr<const DownloadSyncStatus> core =
      read ? std::make_shared<const DownloadSyncStatus>(std::move(*read)) : now.core_;
  replace(std::move(lock), make_snapshot(UploadIdle{}, std::move(core), now.download_error_));
  if (!read) return std::unexpected(std::move(read).error());
  return {};
}

void SyncStatusStore::set_download_status(DownloadSyncStatus status) {
  auto core = std::make_shared<const DownloadSyncStatus>(std::move(status));
  std::unique_lock lock(mutex_);
  // Moving the lock into the parameter does not release it, so current_ is read under the mutex
  // whichever argument is evaluated first.
  replace(std::move(lock), make_snapshot(UploadIdle{}, std::move(core), current_->download_error_));
}

void SyncStatusStore::download_completed() {
  std::unique_lock lock(mutex_);
  replace(std::move(lock), make_snapshot(UploadIdle{}, current_->core_, std::nullopt));
}

void SyncStatusStore::download_failed(OstrelError error) {
  std::unique_lock lock(mutex_);
  replace(std::move(lock), make_snapshot(UploadIdle{}, current_->core_, std::move(error)));
}

void SyncStatusStore::upload_started() {
  std::unique_lock lock(mutex_);
  replace(std::move(lock), make_snapshot(Uploading{}, current_->core_, current_->download_error_));
}

void SyncStatusStore::upload_failed(OstrelError error) {
  std::unique_lock lock(mutex_);
  replace(std::move(lock), make_snapshot(UploadFailed{std::move(error)}, current_->core_, current_->download_error_));
}

void SyncStatusStore::clear_upload_state() {
  std::unique_lock lock(mutex_);
  replace(std::move(lock), make_snapshot(UploadIdle{}, current_->core_, current_->download_error_));
}

Result<DownloadSyncStatus> resolve_offline_sync_status(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement statement, prepare_statement(db, kOfflineStatusSql));
  const int rc = sqlite3_step(statement.get());
  // No row and a NULL value both count as a missing value and give the same code; any other step
  // result is passed on as it is.
  if (rc == SQLITE_DONE) return std::unexpected(raw_sqlite_error(kMissingValue));
  if (rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
  if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
    return std::unexpected(raw_sqlite_error(kMissingValue));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  // The size is asked for after the text, since fetching the text may convert the value and change
  // its byte count.
  const int size = sqlite3_column_bytes(statement.get(), 0);
  if (text == nullptr) return std::unexpected(raw_sqlite_error(SQLITE_NOMEM));
  // The view points into memory owned by the statement, so parsing has to finish while the
  // statement is alive.
  json::Result<DownloadSyncStatus> status = read_download_sync_status(std::string_view(text, size));
  if (!status) return std::unexpected(json_conversion_error(std::move(status).error()));
  return std::move(*status);
}

runtime::Task<SyncStatusSnapshot> SyncStatusStream::next() {
  // The first call answers at once with the current snapshot; only later calls wait for a change.
  if (!last_) {
    last_ = store_->current();
    co_return last_;
  }
  // A listener is still here only if an earlier call was dropped during its wait, and it is then
  // waited on again.
  if (!listener_) {
    if (!last_->is_superseded()) {
      if (between_looks_for_testing) between_looks_for_testing();
      // Listening before the second look keeps a change that comes between the two looks.
      listener_ = last_->changed_.listen();
      if (last_->is_superseded()) listener_.reset();
    }
  }
  if (listener_) {
    co_await listener_->wait();
    listener_.reset();
  }
  // This takes the newest snapshot, not the direct successor: holding A while B and then C are
  // published, the stream gives C.
  last_ = store_->current();
  co_return last_;
}

}  // namespace ostrel::client
