/*
 * Renders the sync records and instructions as readable text for traces. Each record overload
 * builds its text with Fields, handing it values that are already rendered, and a nested record is
 * rendered by calling its own debug_string first. The overloads keep no state between calls.
 * Contents appear in full, including log lines and request bodies; instruction_trace_string
 * replaces those two with byte counts and passes other instructions on to the overload here.
 */
#include "base/overload.hpp"
#include "sync/record_debug.hpp"

#include <utility>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "ostrel/error.hpp"

namespace ostrel::client {
namespace {

// "Name { a: 1, b: \"x\" }", or the bare name for a record without fields.
class Fields {
 public:
  explicit Fields(std::string_view name) : out_(name) {}
  // The value is inserted as it stands, so strings must go through text() first to get their
  // quotes. The first call opens the brace and later ones write a comma. Returning *this lets the
  // calls be chained on a temporary, which lives until the end of the full expression.
  Fields& add(std::string_view field, std::string value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += field;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  // Moves the text out, so it must be the last call on the object. If add was never called, first_
  // is still true and the bare name comes back without braces.
  std::string done() { return first_ ? std::move(out_) : std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

std::string text(std::string_view s) { return debug_quoted(s); }
std::string flag(bool b) { return b ? "true" : "false"; }
std::string number(std::int64_t n) { return std::to_string(n); }

// `show` runs only when there is a value. The Some( ) wrapper keeps a present but empty value
// distinct from None.
template <class T, class F>
std::string optional(const std::optional<T>& value, F&& show) {
  return value ? "Some(" + show(*value) + ")" : "None";
}

// The json::Value is built from a copy, since the record is only borrowed as const.
std::string object(const json::Object& o) { return json::to_json(json::Value(o)); }

using base::Overload;

}  // namespace

std::string debug_string(const Timestamp& value) { return "Timestamp(" + number(value.value) + ")"; }

std::string debug_string(const ProgressCounters& value) {
  return Fields("ProgressCounters")
      .add("total", number(value.total))
      .add("downloaded", number(value.downloaded))
      .done();
}

std::string debug_string(const ActiveStreamSubscription& value) {
  // debug_string is overloaded, so its bare name could not be deduced as the `show` argument of
  // optional(); the lambda picks the Timestamp overload.
  auto ts = [](const Timestamp& t) { return debug_string(t); };
  return Fields("ActiveStreamSubscription")
      .add("name", text(value.name))
      .add("parameters", optional(value.parameters, text))
      .add("active", flag(value.active))
      .add("is_default", flag(value.is_default))
      .add("has_explicit_subscription", flag(value.has_explicit_subscription))
      .add("expires_at", optional(value.expires_at, ts))
      .add("last_synced_at", optional(value.last_synced_at, ts))
      .add("progress", debug_string(value.progress))
      .done();
}

std::string debug_string(const DownloadSyncStatus& value) {
  std::string streams = "[";
  for (std::size_t i = 0; i < value.streams.size(); ++i) {
    // The separator goes before each element but the first, so an empty list gives "[]" and two
    // streams are parted by a single comma.
    if (i > 0) streams += ", ";
    streams += debug_string(value.streams[i]);
  }
  streams += "]";
  return Fields("DownloadSyncStatus")
      .add("connected", flag(value.connected))
      .add("connecting", flag(value.connecting))
      .add("streams", streams)
      .add("downloading", flag(value.downloading))
      .done();
}

std::string debug_string(const WriteCheckpointData& value) {
  return Fields("WriteCheckpointData").add("write_checkpoint", number(value.write_checkpoint)).done();
}

std::string debug_string(const WriteCheckpointResponse& value) {
  return Fields("WriteCheckpointResponse").add("data", debug_string(value.data)).done();
}

std::string debug_string(UpdateType value) {
  switch (value) {
    case UpdateType::kPut: return "PUT";
    case UpdateType::kPatch: return "PATCH";
    case UpdateType::kDelete: return "DELETE";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "?";
}

std::string debug_string(const CrudData& value) {
  return Fields("CrudData")
      .add("op", debug_string(value.op))
      .add("type", text(value.type))
      .add("id", text(value.id))
      .add("data", optional(value.data, object))
      .add("metadata", optional(value.metadata, text))
      .add("old", optional(value.old, object))
      .done();
}

std::string debug_string(LogSeverity value) {
  switch (value) {
    case LogSeverity::kDebug: return "DEBUG";
    case LogSeverity::kInfo: return "INFO";
    case LogSeverity::kWarning: return "WARNING";
  }
  return "?";
}

// Overload has no catch-all, so a new alternative of Instruction does not compile until it gets a
// lambda here. std::visit also needs one return type from all of them, which is why the two bare
// names are wrapped in std::string.
std::string debug_string(const Instruction& value) {
  return std::visit(
      Overload{
          [](const LogLine& i) {
            return Fields("LogLine").add("severity", debug_string(i.severity)).add("line", text(i.line)).done();
          },
          [](const UpdateSyncStatus& i) {
            return Fields("UpdateSyncStatus").add("status", debug_string(i.status)).done();
          },
          [](const EstablishSyncStream& i) {
            return Fields("EstablishSyncStream").add("request", text(i.request)).done();
          },
          [](const FetchCredentials& i) {
            return Fields("FetchCredentials").add("did_expire", flag(i.did_expire)).done();
          },
          [](const CloseSyncStream& i) {
            return Fields("CloseSyncStream").add("hide_disconnect", flag(i.hide_disconnect)).done();
          },
          [](const FlushFileSystem&) { return std::string("FlushFileSystem"); },
          [](const DidCompleteSync&) { return std::string("DidCompleteSync"); },
      },
      value);
}

}  // namespace ostrel::client
