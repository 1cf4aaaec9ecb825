/*
 * Turns the engine's instructions into the JSON text handed to the client: an array of objects,
 * each with a single key that names the kind and holds its fields. One writer is passed down
 * through all the helpers, and each helper writes exactly one complete value at the writer's
 * current place. A caller inside an object must therefore write the key first. The std::visit
 * calls have one lambda per kind, so a kind added to a variant without one does not compile.
 */
#include "sync/instructions.hpp"

#include "json/writer.hpp"
#include "base/overload.hpp"

namespace ostrel::core {
namespace {

// The last enumerator leaves the switch so that every path returns a word. Without a default
// label, compilers can warn when a new severity has no case.
std::string_view severity_word(LogSeverity s) {
  switch (s) {
    case LogSeverity::kDebug: return "DEBUG";
    case LogSeverity::kInfo: return "INFO";
    case LogSeverity::kWarning: break;
  }
  return "WARNING";
}

// Built like severity_word: kReal takes the return after the switch.
std::string_view value_type_word(ColumnValueType t) {
  switch (t) {
    case ColumnValueType::kNull: return "Null";
    case ColumnValueType::kString: return "String";
    case ColumnValueType::kInteger: return "Integer";
    case ColumnValueType::kReal: break;
  }
  return "Real";
}

void write_priority_progress(json::Writer& w, const BucketProgress& p) {
  w.begin_object();
  w.key("priority").integer(p.priority);
  w.key("at_last").integer(p.at_last);
  w.key("since_last").integer(p.since_last);
  w.key("target_count").integer(p.target_count);
  w.end_object();
}

// The text goes in as JSON, not as a quoted string: {"a":1} stays an object. It must already be
// valid JSON, or the whole output is broken.
void write_optional_raw(json::Writer& w, const std::optional<std::string>& raw) {
  if (raw) {
    w.raw(*raw);
  } else {
    w.null();
  }
}

void write_streams_request(json::Writer& w, const StreamSubscriptionsRequest& streams) {
  w.begin_object();
  w.key("include_defaults").boolean(streams.include_defaults);
  w.key("subscriptions").begin_array();
  for (const RequestedStreamSubscription& s : streams.subscriptions) {
    w.begin_object();
    w.key("stream").string(s.stream);
    w.key("parameters");
    write_optional_raw(w, s.parameters);
    // The key is written even without a priority, as null, so each subscription has the same three
    // fields.
    w.key("override_priority");
    if (s.override_priority) {
      w.integer(*s.override_priority);
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Writes the outer object itself. A report without buckets gives
// {"BucketStateChange":{"changes":[],"incremental":false}} when it is not incremental.
void write_diagnostics(json::Writer& w, const DiagnosticsEvent& event) {
  w.begin_object();
  std::visit(base::Overload{
                 [&](const BucketStateChange& e) {
                   w.key("BucketStateChange").begin_object();
                   w.key("changes").begin_array();
                   for (const ChangedBucket& c : e.changes) {
                     w.begin_object();
                     w.key("name").string(c.name);
                     w.key("progress");
                     write_priority_progress(w, c.progress);
                     w.end_object();
                   }
                   w.end_array();
                   w.key("incremental").boolean(e.incremental);
                   w.end_object();
                 },
                 [&](const SchemaChange& e) {
                   w.key("SchemaChange").begin_object();
                   w.key("table").string(e.table);
                   w.key("column").string(e.column);
                   w.key("value_type").string(value_type_word(e.value_type));
                   w.end_object();
                 },
             },
             event);
  w.end_object();
}

// For example, FetchCredentials with did_expire set becomes
// {"FetchCredentials":{"did_expire":true}}. The outer braces are written here, around the visit,
// so each lambda adds just its key and value.
void write_instruction_json(json::Writer& w, const Instruction& instruction) {
  w.begin_object();
  std::visit(base::Overload{
                 [&](const LogLine& i) {
                   w.key("LogLine").begin_object();
                   w.key("severity").string(severity_word(i.severity));
                   w.key("line").string(i.line);
                   w.end_object();
                 },
                 [&](const UpdateSyncStatus& i) {
                   w.key("UpdateSyncStatus").begin_object();
                   w.key("status");
                   // REQUIRES: the instruction holds a status, since it is dereferenced without a
                   // test.
                   write_download_sync_status(w, *i.status);
                   w.end_object();
                 },
                 [&](const EstablishSyncStream& i) {
                   w.key("EstablishSyncStream").begin_object();
                   w.key("request");
                   write_sync_stream_request(w, i.request);
                   // Without a checkpoint request the key is left out, not written as null.
                   if (i.checkpoint_request) {
                     w.key("checkpoint_request").begin_object();
                     w.key("client_id").string(i.checkpoint_request->client_id);
                     // Written as a decimal string, so 7 becomes "7". A JSON reader that keeps
                     // numbers as doubles would lose exactness above 2^53.
                     w.key("checkpoint_request_id").string(std::to_string(i.checkpoint_request->checkpoint_request_id));
                     w.end_object();
                   }
                   w.end_object();
                 },
                 [&](const FetchCredentials& i) {
                   w.key("FetchCredentials").begin_object();
                   w.key("did_expire").boolean(i.did_expire);
                   w.end_object();
                 },
                 [&](const CloseSyncStream& i) {
                   w.key("CloseSyncStream").begin_object();
                   w.key("hide_disconnect").boolean(i.hide_disconnect);
                   w.end_object();
                 },
                 [&](const DidCompleteSync& i) {
                   w.key("DidCompleteSync").begin_object();
                   // Without an id the body is an empty object, {"DidCompleteSync":{}}. Unlike the
                   // id in the stream request, this one is a JSON number.
                   if (i.applied_checkpoint_request_id) {
                     w.key("applied_checkpoint_request_id").integer(*i.applied_checkpoint_request_id);
                   }
                   w.end_object();
                 },
                 [&](const HandleDiagnostics& i) {
                   // No begin_object here, unlike the other kinds: write_diagnostics opens and
                   // closes the value's object, and a second one would break the nesting.
                   w.key("HandleDiagnostics");
                   write_diagnostics(w, i.event);
                 },
             },
             instruction.value);
  w.end_object();
}

}  // namespace

// Also gives the value of "request" inside EstablishSyncStream, so a change to a field here
// changes that instruction too.
void write_sync_stream_request(json::Writer& w, const SyncStreamRequest& request) {
  w.begin_object();
  w.key("buckets").begin_array();
  for (const BucketRequest& b : request.buckets) {
    w.begin_object();
    w.key("name").string(b.name);
    w.key("after").string(b.after);
    w.end_object();
  }
  w.end_array();
  w.key("include_checksum").boolean(request.include_checksum);
  w.key("raw_data").boolean(request.raw_data);
  w.key("binary_data").boolean(request.binary_data);
  w.key("client_id").string(request.client_id);
  w.key("parameters");
  if (request.parameters) {
    w.value(json::Value(*request.parameters));
  } else {
    w.null();
  }
  w.key("streams");
  if (request.streams) {
    write_streams_request(w, *request.streams);
  } else {
    // A missing streams record is written as the default one,
    // {"include_defaults":true,"subscriptions":[]}, so the key always holds an object.
    write_streams_request(w, StreamSubscriptionsRequest{});
  }
  // Absent metadata drops the key altogether, whereas absent parameters are written as null.
  if (request.app_metadata) w.key("app_metadata").raw(*request.app_metadata);
  w.end_object();
}

// An empty list gives "[]", so the result is a JSON array even when there is nothing to do.
std::string write_instruction_array(const std::vector<Instruction>& instructions) {
  json::Writer w;
  w.begin_array();
  for (const Instruction& i : instructions) write_instruction_json(w, i);
  w.end_array();
  return w.take();
}

}  // namespace ostrel::core
