#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include "json/messages.hpp"
#include "ostrel/status.hpp"

namespace ostrel::client {
namespace {

void append_int(std::string& out, std::int64_t n) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_timestamp(std::string& out, const std::optional<Timestamp>& t) {
  if (t) append_int(out, t->value);
  else out += "null";
}

// Every kind reaches the page under one name; what tells them apart is the message.
void append_error(std::string& out, const OstrelError* error) {
  if (error == nullptr) {
    out += "null";
    return;
  }
  out += R"({"name":"OstrelNativeError","message":)";
  json::append_quoted(out, error->display());
  out += '}';
}

void append_stream(std::string& out, const ActiveStreamSubscription& s) {
  out += R"({"name":)";
  json::append_quoted(out, s.name);
  // The reader kept the parameters as the very text it read, already valid JSON.
  out += R"(,"parameters":)";
  out += s.parameters ? std::string_view(*s.parameters) : std::string_view("null");
  out += R"(,"active":)";
  append_bool(out, s.active);
  out += R"(,"is_default":)";
  append_bool(out, s.is_default);
  out += R"(,"has_explicit_subscription":)";
  append_bool(out, s.has_explicit_subscription);
  out += R"(,"expires_at":)";
  append_timestamp(out, s.expires_at);
  out += R"(,"last_synced_at":)";
  append_timestamp(out, s.last_synced_at);
  out += R"(,"progress":{"total":)";
  append_int(out, s.progress.total);
  out += R"(,"downloaded":)";
  append_int(out, s.progress.downloaded);
  out += "}}";
}

void append_core(std::string& out, const DownloadSyncStatus& core) {
  out += R"({"connected":)";
  append_bool(out, core.connected);
  out += R"(,"connecting":)";
  append_bool(out, core.connecting);
  // The client keeps neither the per-priority status nor the download's progress.
  out += R"(,"priority_status":[],"downloading":)";
  out += core.downloading ? R"({"buckets":{}})" : "null";
  out += R"(,"streams":[)";
  bool first = true;
  for (const ActiveStreamSubscription& s : core.streams) {
    if (!first) out += ',';
    first = false;
    append_stream(out, s);
  }
  out += "]}";
}

}  // namespace

void write_sync_status_json(const SyncStatusData& status, std::string& out) {
  out += R"({"core":)";
  append_core(out, status.core());
  out += R"(,"dataFlow":{"uploading":)";
  append_bool(out, std::holds_alternative<Uploading>(status.upload_state()));
  out += R"(,"downloadError":)";
  append_error(out, status.download_error() ? &*status.download_error() : nullptr);
  out += R"(,"uploadError":)";
  const auto* failed = std::get_if<UploadFailed>(&status.upload_state());
  append_error(out, failed ? &failed->error : nullptr);
  out += "}}";
}

}  // namespace ostrel::client
