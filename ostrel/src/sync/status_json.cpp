/*
 * Turns one status snapshot into a JSON object with the download status under "core" and the
 * upload flag and both errors under "dataFlow", and appends it to the caller's string. A single
 * writer is passed down through the helpers, and each helper writes exactly one complete value for
 * the key its caller has just written. Absent values become null, so the set of keys stays the
 * same for every snapshot.
 */
#include <optional>
#include <string_view>
#include <variant>

#include "json/writer.hpp"
#include "ostrel/status.hpp"

namespace ostrel::client {
namespace {

// Presence decides, not the number: a timestamp of 0 is written as 0, and only an empty optional
// gives null.
void write_timestamp(json::Writer& w, const std::optional<Timestamp>& t) {
  if (t) {
    w.integer(t->value);
  } else {
    w.null();
  }
}

// Every kind reaches the page under one name; what tells them apart is the message.
void write_error(json::Writer& w, const OstrelError* error) {
  if (error == nullptr) {
    w.null();
    return;
  }
  w.begin_object().key("name").string("OstrelNativeError").key("message").string(error->display()).end_object();
}

void write_stream(json::Writer& w, const ActiveStreamSubscription& s) {
  w.begin_object().key("name").string(s.name).key("parameters");
  // The reader kept the parameters as the very text it read, already valid JSON.
  if (s.parameters) {
    w.raw(*s.parameters);
  } else {
    w.null();
  }
  w.key("active").boolean(s.active);
  w.key("is_default").boolean(s.is_default);
  w.key("has_explicit_subscription").boolean(s.has_explicit_subscription);
  w.key("expires_at");
  write_timestamp(w, s.expires_at);
  w.key("last_synced_at");
  write_timestamp(w, s.last_synced_at);
  w.key("progress").begin_object();
  w.key("total").integer(s.progress.total).key("downloaded").integer(s.progress.downloaded);
  w.end_object().end_object();
}

void write_core(json::Writer& w, const DownloadSyncStatus& core) {
  w.begin_object().key("connected").boolean(core.connected).key("connecting").boolean(core.connecting);
  // The client keeps neither the per-priority status nor the download's progress.
  w.key("priority_status").begin_array().end_array().key("downloading");
  // The page can tell only null from an object here: a running download is {"buckets":{}}, an idle
  // one null.
  if (core.downloading) {
    w.begin_object().key("buckets").begin_object().end_object().end_object();
  } else {
    w.null();
  }
  w.key("streams").begin_array();
  for (const ActiveStreamSubscription& s : core.streams) write_stream(w, s);
  w.end_array().end_object();
}

}  // namespace

void write_sync_status_json(const SyncStatusData& status, std::string& out) {
  json::Writer w;
  w.begin_object().key("core");
  write_core(w, status.core());
  // True only while an upload runs; a failed upload gives false here and its error under
  // "uploadError".
  w.key("dataFlow").begin_object().key("uploading").boolean(std::holds_alternative<Uploading>(status.upload_state()));
  w.key("downloadError");
  write_error(w, status.download_error() ? &*status.download_error() : nullptr);
  w.key("uploadError");
  const auto* failed = std::get_if<UploadFailed>(&status.upload_state());
  write_error(w, failed ? &failed->error : nullptr);
  w.end_object().end_object();
  // Text already in the string is kept, as the document is added after it.
  out += w.str();
}

}  // namespace ostrel::client
