/*
 * Holds, reports and serialises the state of the sync. SyncStatusCell starts from the status read
 * from the database, is changed by its methods as an iteration advances, and issues an update
 * instruction only when the hash of the status differs from the last one issued. The begin and
 * disconnect methods issue it themselves; the other changes become visible only with the next
 * emit_status_if_changed. Download progress is kept for each bucket and is summed by priority and
 * by stream only when the JSON is written.
 */
#include "sync/sync_status.hpp"

#include <cstring>
#include <utility>

#include "base/try.hpp"
#include "json/writer.hpp"
#include "sync/instructions.hpp"
#include "sync/stream_rows.hpp"

namespace ostrel::core {
namespace {

// Sums that wrap instead of overflowing: counters come from the database and the service, and a
// nonsensical count must not make the status writer undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  // Unsigned arithmetic wraps modulo 2^64, and the cast back gives the two's complement value: the
  // largest value plus 1 becomes the smallest.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_sub(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}

void write_optional_int(json::Writer& w, const std::optional<std::int64_t>& v) {
  if (v) {
    w.integer(*v);
  } else {
    w.null();
  }
}

// Folds the buckets into one sum for each priority, in ascending order since the map sorts its
// keys. The sums count from the last sync, hence at_last is written as 0.
void write_downloading(json::Writer& w, const std::map<std::string, BucketProgress>& buckets) {
  struct Sums {
    std::int64_t total = 0;
    std::int64_t downloaded = 0;
  };
  std::map<std::int32_t, Sums> by_priority;
  for (const auto& [name, p] : buckets) {
    Sums& s = by_priority[p.priority];
    // A bucket with target 100, at_last 40 and since_last 15 adds 60 to the total and 15 to the
    // downloaded count.
    s.total = wrapping_add(s.total, wrapping_sub(p.target_count, p.at_last));
    s.downloaded = wrapping_add(s.downloaded, p.since_last);
  }
  w.begin_object().key("buckets").begin_object();
  for (const auto& [priority, s] : by_priority) {
    w.key("prio_" + std::to_string(priority)).begin_object();
    w.key("priority").integer(priority);
    w.key("at_last").integer(0);
    w.key("since_last").integer(s.downloaded);
    w.key("target_count").integer(s.total);
    w.end_object();
  }
  w.end_object().end_object();
}

void write_stream(json::Writer& w, const ActiveStreamSubscription& s,
                  const std::optional<std::map<std::string, BucketProgress>>& downloading) {
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
  if (downloading) {
    for (const std::string& bucket : s.buckets) {
      auto it = downloading->find(bucket);
      // A stream may list a bucket that has no progress entry; it adds nothing. Without a download
      // both sums stay 0, and the progress object is still written.
      if (it == downloading->end()) continue;
      total = wrapping_add(total, wrapping_sub(it->second.target_count, it->second.at_last));
      downloaded = wrapping_add(downloaded, it->second.since_last);
    }
  }
  w.begin_object();
  w.key("name").string(s.name);
  w.key("parameters");
  if (s.parameters) {
    // The parameters are already JSON text, so they go in unquoted; writing them as a string would
    // escape them.
    w.raw(*s.parameters);
  } else {
    w.null();
  }
  w.key("priority");
  if (s.priority) {
    w.integer(*s.priority);
  } else {
    w.null();
  }
  w.key("active").boolean(s.active);
  w.key("is_default").boolean(s.is_default);
  w.key("has_explicit_subscription").boolean(s.has_explicit_subscription);
  w.key("expires_at");
  write_optional_int(w, s.expires_at);
  w.key("last_synced_at");
  write_optional_int(w, s.last_synced_at);
  w.key("progress").begin_object();
  w.key("total").integer(total);
  w.key("downloaded").integer(downloaded);
  w.end_object();
  w.end_object();
}

// FNV-1a over a tagged encoding of the fields; lengths delimit texts so that no two field lists
// encode alike.
class Hasher {
 public:
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
      h_ ^= p[i];
      h_ *= 0x100000001b3ULL;
    }
  }
  // Hashes the bytes as they lie in memory, so the result depends on the machine's byte order and
  // suits comparison within a process, not storage.
  void u64(std::uint64_t v) { bytes(&v, sizeof v); }
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void flag(bool b) { u64(b ? 1 : 0); }
  void text(std::string_view t) {
    u64(t.size());
    bytes(t.data(), t.size());
  }
  template <class T>
  void optional(const std::optional<T>& v, auto&& each) {
    // The flag goes in first so that a missing value and a value of 0 hash differently.
    flag(v.has_value());
    if (v) each(*v);
  }
  std::uint64_t value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

}  // namespace

void write_download_sync_status(json::Writer& w, const DownloadSyncStatus& status) {
  w.begin_object();
  w.key("connected").boolean(status.connected);
  w.key("connecting").boolean(status.connecting);
  w.key("priority_status").begin_array();
  for (const SyncPriorityStatus& p : status.priority_status) {
    w.begin_object();
    w.key("priority").integer(p.priority);
    w.key("last_synced_at");
    write_optional_int(w, p.last_synced_at);
    w.key("has_synced");
    if (p.has_synced) {
      w.boolean(*p.has_synced);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("downloading");
  if (status.downloading) {
    write_downloading(w, *status.downloading);
  } else {
    w.null();
  }
  w.key("streams").begin_array();
  for (const ActiveStreamSubscription& s : status.streams) write_stream(w, s, status.downloading);
  w.end_array();
  // Unlike the other optional fields, this one is left out when empty instead of being written as
  // null. As a string it keeps all its digits in readers that hold numbers as doubles.
  if (status.internal_last_applied_checkpoint_request_id) {
    w.key("internal_last_applied_checkpoint_request_id")
        .string(std::to_string(*status.internal_last_applied_checkpoint_request_id));
  }
  w.end_object();
}

std::string download_sync_status_json(const DownloadSyncStatus& status) {
  json::Writer w;
  write_download_sync_status(w, status);
  return w.take();
}

// Covers what the JSON writer puts out, with progress entering through the bucket counters and
// each stream's bucket names. A field added to the writer must be added here too, or a change to
// it alone would issue no update. Stream ids are not written and not hashed.
std::uint64_t status_hash(const DownloadSyncStatus& status) {
  Hasher h;
  const auto i64 = [&](std::int64_t v) { h.i64(v); };
  h.flag(status.connected);
  h.flag(status.connecting);
  h.u64(status.priority_status.size());
  for (const SyncPriorityStatus& p : status.priority_status) {
    h.i64(p.priority);
    h.optional(p.last_synced_at, i64);
    h.optional(p.has_synced, [&](bool b) { h.flag(b); });
  }
  h.optional(status.downloading, [&](const std::map<std::string, BucketProgress>& buckets) {
    h.u64(buckets.size());
    for (const auto& [name, p] : buckets) {
      h.text(name);
      h.i64(p.at_last);
      h.i64(p.since_last);
      h.i64(p.target_count);
      h.i64(p.priority);
    }
  });
  h.u64(status.streams.size());
  for (const ActiveStreamSubscription& s : status.streams) {
    h.text(s.name);
    h.optional(s.parameters, [&](const std::string& t) { h.text(t); });
    h.optional(s.priority, [&](std::int32_t p) { h.i64(p); });
    h.u64(s.buckets.size());
    for (const std::string& b : s.buckets) h.text(b);
    h.flag(s.active);
    h.flag(s.is_default);
    h.flag(s.has_explicit_subscription);
    h.optional(s.expires_at, i64);
    h.optional(s.last_synced_at, i64);
  }
  h.optional(status.internal_last_applied_checkpoint_request_id, i64);
  return h.value();
}

// Fills only what the tables hold: the sync times and the streams. Connection flags and progress
// keep their initial values, and a stream's buckets and priority stay unset until a checkpoint is
// resolved.
CoreResult<DownloadSyncStatus> read_persisted_status(sqlite3* db) {
  DownloadSyncStatus status;
  {
    QUORVEL_TRY_ASSIGN(
        Statement stmt,
        check_rc(db, prepare(db, "SELECT priority, last_synced_at FROM ot_sync_state ORDER BY priority")));
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      SyncPriorityStatus p;
      p.priority = sqlite3_column_int(stmt.get(), 0);
      if (sqlite3_column_type(stmt.get(), 1) != SQLITE_NULL) {
        p.last_synced_at = sqlite3_column_int64(stmt.get(), 1);
      }
      // A row exists only for a priority that has synced, so its presence is enough, even with a
      // NULL time.
      p.has_synced = true;
      status.priority_status.push_back(p);
    }
    if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  }
  QUORVEL_TRY_ASSIGN(auto rows, load_stream_subscriptions(db));
  for (StreamSubscriptionRow& row : rows) {
    ActiveStreamSubscription s;
    s.id = row.id;
    s.name = std::move(row.stream_name);
    s.parameters = std::move(row.local_params);
    s.active = row.active;
    s.is_default = row.is_default;
    s.has_explicit_subscription = row.ttl.has_value();
    s.expires_at = row.expires_at;
    s.last_synced_at = row.last_synced_at;
    status.streams.push_back(std::move(s));
  }
  return status;
}

// Stored sync times and streams are taken over, while anything tied to a live connection is
// cleared, so nothing from an earlier iteration shows.
void SyncStatusCell::begin_iteration_status(DownloadSyncStatus persisted, std::vector<Instruction>& out) {
  *status_ = std::move(persisted);
  status_->connected = false;
  status_->connecting = true;
  status_->downloading.reset();
  status_->internal_last_applied_checkpoint_request_id.reset();
  emit_status_if_changed(out);
}

// Sync times and streams stay, because they remain true offline; only the connection's own state
// is dropped.
void SyncStatusCell::mark_disconnected(std::vector<Instruction>& out) {
  status_->connected = false;
  status_->connecting = false;
  status_->downloading.reset();
  status_->internal_last_applied_checkpoint_request_id.reset();
  emit_status_if_changed(out);
}

void SyncStatusCell::mark_connected() {
  status_->connected = true;
  status_->connecting = false;
}

// Progress and streams are replaced together because the writer looks up each stream's buckets in
// the progress map; a mix of two checkpoints would give wrong sums. The sync times are untouched.
void SyncStatusCell::set_checkpoint_progress(std::map<std::string, BucketProgress> progress,
                                             std::vector<ActiveStreamSubscription> streams) {
  status_->connected = true;
  status_->connecting = false;
  status_->downloading = std::move(progress);
  status_->streams = std::move(streams);
}

// Operations for a bucket that is not tracked, or that arrive while no download is shown, are
// ignored. The map is searched with a std::string because its keys are of that type.
void SyncStatusCell::add_downloaded_operations(std::string_view bucket, std::int64_t operations) {
  if (!status_->downloading) return;
  auto it = status_->downloading->find(std::string(bucket));
  if (it == status_->downloading->end()) return;
  it->second.since_last = wrapping_add(it->second.since_last, operations);
}

// A sync at one priority also covers the smaller numbers, so their entries and an equal one are
// replaced by the new one. With entries for 1 and 3, a sync at 2 leaves 2 with the new time and 3
// with its old one. Putting the new entry first keeps the list ascending.
void SyncStatusCell::record_partial_applied(std::int32_t priority, std::int64_t at) {
  std::vector<SyncPriorityStatus> kept;
  kept.push_back({priority, at, true});
  for (const SyncPriorityStatus& p : status_->priority_status) {
    if (p.priority > priority) kept.push_back(p);
  }
  status_->priority_status = std::move(kept);
}

// A full sync covers every priority, so its single entry replaces the list. An empty request_id
// clears the one reported before.
void SyncStatusCell::record_checkpoint_applied(std::int64_t at, std::optional<std::int64_t> request_id) {
  status_->downloading.reset();
  status_->priority_status = {{kFullSyncPriority, at, true}};
  status_->internal_last_applied_checkpoint_request_id = request_id;
}

CoreResult<BucketProgressResult> compute_bucket_progress(const std::vector<BucketTarget>& targets,
                                                         const BucketStorage& storage) {
  BucketProgressResult result;
  for (const BucketTarget& t : targets) {
    // Each target starts with zero counters, which stay if the database has no row for the bucket.
    // A missing count is taken as 0.
    result.buckets[t.name] = BucketProgress{0, 0, t.count.value_or(0), t.priority};
  }
  ResetGuard<1> reset;
  sqlite3_stmt* const counters = reset(storage.bucket_counts());
  int rc;
  while ((rc = sqlite3_step(counters)) == SQLITE_ROW) {
    auto name = column_text(counters, 0);
    if (!name) return fail(error_from_result_code(kResultNull));
    auto it = result.buckets.find(std::string(*name));
    if (it == result.buckets.end()) continue;
    BucketProgress& p = it->second;
    p.at_last = sqlite3_column_int64(counters, 1);
    p.since_last = sqlite3_column_int64(counters, 2);
    // More local operations than the target has means the counters cannot be used: at_last 8 and
    // since_last 5 make 13 against a target of 10. The counters of all buckets are then zeroed,
    // including those read before, so that progress starts from nothing, and the caller learns of
    // it through inconsistent.
    if (p.target_count < wrapping_add(p.at_last, p.since_last)) {
      for (auto& [bucket, progress] : result.buckets) {
        progress.at_last = 0;
        progress.since_last = 0;
      }
      result.inconsistent = true;
      // The loop stops while rows may remain, so rc is still SQLITE_ROW and would be taken for an
      // error below.
      rc = SQLITE_DONE;
      break;
    }
  }
  if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
  return result;
}

CoreResult<std::int32_t> check_bucket_priority(std::int32_t value) {
  // kFullSyncPriority is reserved for the entry a full sync records, so a bucket may not use it.
  if (value < 0 || value == kFullSyncPriority) {
    return fail(CoreError::invalid_argument("Invalid bucket priority value", ErrorCause::unspecified()));
  }
  return value;
}

// Repeated calls without a change add nothing, so callers may emit after every step. The hash is
// stored before the instruction is pushed and describes the status last issued.
void SyncStatusCell::emit_status_if_changed(std::vector<Instruction>& out) {
  const std::uint64_t hash = status_hash(*status_);
  if (hash == last_hash_) return;
  last_hash_ = hash;
  out.push_back(Instruction{UpdateSyncStatus{status_}});
}

}  // namespace ostrel::core
