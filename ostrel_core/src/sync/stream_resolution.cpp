/*
 * Decides anew, for each target checkpoint, which stored stream subscriptions are live and what
 * the status shows for them. resolve_streams loads the rows, marks those whose stream the
 * checkpoint names, logs the service's errors, adds rows for unknown default streams, then writes
 * back or deletes each row. From the rows that remain it builds the status entries and attaches
 * buckets to them through the reasons the checkpoint gives. The ids must stay ascending from the
 * load to the entries, because explicit reasons are looked up by binary search.
 */
#include "sync/stream_resolution.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/try.hpp"
#include "sync/checkpoint.hpp"
#include "sync/instructions.hpp"
#include "sync/stream_rows.hpp"

namespace ostrel::core {
namespace {

struct ResolvedRow {
  StreamSubscriptionRow row;
  std::optional<std::size_t> matched;  // position of the checkpoint's stream
};

void warn(std::vector<Instruction>& out, std::string line) {
  out.push_back(Instruction{LogLine{LogSeverity::kWarning, std::move(line)}});
}

void log_stream_error(std::vector<Instruction>& out, const StreamDescription& stream,
                      const StreamSubscriptionError& error, const std::vector<ResolvedRow>& rows,
                      const std::vector<std::int64_t>& requested_ids) {
  if (!error.explicit_index) {
    warn(out, "Default subscription " + stream.name + " has errors: " + error.message);
    return;
  }
  // The service names the subscription by its place in our request; one we cannot place, or
  // whose row is gone, has nobody left to tell.
  if (*error.explicit_index >= requested_ids.size()) return;
  // Row ids link the request to the table: with requested ids {7, 4}, an error at index 1 is about
  // row 4.
  const std::int64_t id = requested_ids[*error.explicit_index];
  const auto it = std::find_if(rows.begin(), rows.end(), [id](const ResolvedRow& r) { return r.row.id == id; });
  if (it == rows.end()) return;
  const StreamSubscriptionRow& row = it->row;
  if (row.local_params) {
    warn(out, "Subscription to stream " + row.stream_name + " (with parameters " + *row.local_params +
                  ") could not be resolved: " + error.message);
  } else {
    warn(out,
         "Subscription to stream " + row.stream_name + " (without parameters) could not be resolved: " + error.message);
  }
}

// Leaves buckets and priority unset; resolve_streams fills them from the bucket reasons
// afterwards. A ttl is the mark of an explicit subscription, so its presence alone sets that flag.
ActiveStreamSubscription status_entry(const StreamSubscriptionRow& row) {
  ActiveStreamSubscription s;
  s.id = row.id;
  s.name = row.stream_name;
  s.parameters = row.local_params;
  s.active = row.active;
  s.is_default = row.is_default;
  s.has_explicit_subscription = row.ttl.has_value();
  s.expires_at = row.expires_at;
  s.last_synced_at = row.last_synced_at;
  return s;
}

}  // namespace

CoreResult<std::vector<ActiveStreamSubscription>> resolve_streams(const BucketStorage& storage,
                                                                  const TargetCheckpoint& target,
                                                                  const std::vector<std::int64_t>& requested_ids,
                                                                  std::vector<Instruction>& out) {
  QUORVEL_TRY_ASSIGN(auto loaded, load_stream_subscriptions(storage.db()));
  std::vector<ResolvedRow> rows;
  rows.reserve(loaded.size());
  for (StreamSubscriptionRow& row : loaded) {
    // What the stored flags said belongs to an older checkpoint; this one decides again.
    row.active = false;
    row.is_default = false;
    rows.push_back({std::move(row), std::nullopt});
  }

  for (std::size_t i = 0; i < target.streams.size(); ++i) {
    const StreamDescription& d = target.streams[i];
    bool any = false;
    // One stream can have several rows, one for each set of parameters, and all of them take the
    // flags, so the loop does not stop at the first match.
    for (ResolvedRow& r : rows) {
      if (r.row.stream_name != d.name) continue;
      r.row.active = true;
      r.row.is_default = d.is_default;
      r.matched = i;
      any = true;
    }
    for (const StreamSubscriptionError& e : *d.errors) {
      log_stream_error(out, d, e, rows, requested_ids);
    }
    // The new row goes to the end, which keeps rows in ascending id, and it carries its stream
    // position so that the pass below does not delete it for having no ttl.
    if (!any && d.is_default) {
      QUORVEL_TRY_ASSIGN(auto row, insert_default_stream(storage.db(), d.name));
      rows.push_back({std::move(row), i});
    }
  }

  std::vector<ResolvedRow> kept;
  kept.reserve(rows.size());
  for (ResolvedRow& r : rows) {
    // A ttl keeps a row even if the checkpoint does not name its stream, and a match keeps a row
    // without one. The write comes before the move, which empties the row's strings.
    if (r.row.ttl || r.matched) {
      QUORVEL_TRY(update_stream_subscription(storage, r.row));
      kept.push_back(std::move(r));
    } else {
      QUORVEL_TRY(delete_stream_subscription(storage, r.row.id));
    }
  }

  std::vector<ActiveStreamSubscription> entries;
  entries.reserve(kept.size());
  std::map<std::size_t, std::size_t> default_entry;  // stream position -> entry
  for (const ResolvedRow& r : kept) {
    // Default reasons go to a row without a ttl; if a stream has several, try_emplace keeps the
    // one with the lowest id.
    if (r.matched && target.streams[*r.matched].is_default && !r.row.ttl) {
      default_entry.try_emplace(*r.matched, entries.size());
    }
    entries.push_back(status_entry(r.row));
  }

  const auto by_id = [&](std::int64_t id) -> ActiveStreamSubscription* {
    const auto it = std::lower_bound(entries.begin(), entries.end(), id,
                                     [](const ActiveStreamSubscription& e, std::int64_t v) { return e.id < v; });
    // An id whose row is gone finds no entry, and the loop below skips its reason.
    return it != entries.end() && it->id == id ? &*it : nullptr;
  };
  for (const auto& [name, bucket] : target.buckets) {
    if (!bucket.subscriptions) continue;
    for (const BucketSubscriptionReason& reason : *bucket.subscriptions) {
      ActiveStreamSubscription* entry = nullptr;
      // The index is a place in the request for explicit reasons but a place in target.streams for
      // default ones, so each kind needs its own lookup.
      if (reason.kind == BucketSubscriptionReason::Kind::kExplicitSubscription) {
        if (reason.index < requested_ids.size()) entry = by_id(requested_ids[reason.index]);
      } else if (const auto it = default_entry.find(reason.index); it != default_entry.end()) {
        entry = &entries[it->second];
      }
      if (entry == nullptr) continue;
      entry->buckets.insert(name);
      entry->priority = entry->priority ? std::max(*entry->priority, bucket.priority) : bucket.priority;
    }
  }
  return entries;
}

}  // namespace ostrel::core
