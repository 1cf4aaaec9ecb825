// Writing replies, cells and commands as JSON.
//
// Replies are compact JSON with their members in declared order. Cells go through the json layer's
// writer: its string escaping and its shortest float form (whole values keep ".0", NaN and the
// infinities become null) are the ones the page reads, so that a Real cell read back by the page's
// JSON parser is the same double, and 3.0 stays distinguishable from the Integer 3 in the text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/overload.hpp"
#include "bridge/records.hpp"
#include "command_names.hpp"
#include "json/writer.hpp"
#include "ostrel/status.hpp"

namespace bridge {
namespace {

using base::Overload;

void write_cell(json::Writer& w, const SqliteValue& cell) {
  std::visit(Overload{
                 [&](const std::string& text) { w.string(text); },
                 [&](std::int64_t n) { w.integer(n); },
                 [&](double x) { w.floating(x); },
                 [&](const Blob& bytes) {
                   w.begin_array();
                   for (const std::uint8_t b : bytes) w.unsigned_integer(b);
                   w.end_array();
                 },
                 [&](std::monostate) { w.null(); },
             },
             cell.value);
}

// The members around the rows of a statement's reply, with room for the shell's one-byte prefix.
constexpr std::size_t kReplyHead = 160;

// Roughly how long the rows get as text, from above for all but escaped text: a reply of many rows
// is then written into one buffer rather than copied through every doubling of it.
std::size_t rows_text_bound(const std::vector<SqliteRow>& rows) {
  constexpr std::size_t kNumber = 25;  // "-" and 20 digits, or a float's longest form, and a comma
  std::size_t bytes = 0;
  for (const SqliteRow& row : rows) {
    bytes += 3;
    for (const SqliteValue& cell : row) {
      if (const auto* text = std::get_if<std::string>(&cell.value)) {
        bytes += text->size() + 3;
      } else if (const auto* blob = std::get_if<Blob>(&cell.value)) {
        bytes += 4 * blob->size() + 3;
      } else {
        bytes += kNumber;
      }
    }
  }
  return bytes;
}

void write_cells(json::Writer& w, const std::vector<SqliteValue>& cells) {
  w.begin_array();
  for (const SqliteValue& cell : cells) write_cell(w, cell);
  w.end_array();
}

void write_optional_seconds(json::Writer& w, std::string_view key, const std::optional<double>& seconds) {
  if (seconds) w.key(key).floating(*seconds);
}

void write_command_payload(json::Writer& w, const Command& command) {
  std::visit(Overload{
                 [&](const OpenDatabase& c) {
                   // The schema is held as the compact text it was read from, so it goes back unchanged.
                   w.begin_object().key("name").string(c.name).key("schema").raw(c.schema).end_object();
                 },
                 [&](const CloseHandle& c) { w.unsigned_integer(c.id); },
                 [&](const AcquireConnection& c) {
                   w.begin_object().key("database").unsigned_integer(c.database).key("write").boolean(c.write);
                   write_optional_seconds(w, "timeout", c.timeout);
                   w.end_object();
                 },
                 [&](const ExecuteSql& c) {
                   w.begin_object().key("connection").unsigned_integer(c.connection).key("sql").string(c.sql);
                   w.key("params");
                   write_cells(w, c.params);
                   w.end_object();
                 },
                 [&](const ExecuteBatch& c) {
                   w.begin_object().key("connection").unsigned_integer(c.connection).key("sql").string(c.sql);
                   w.key("params").begin_array();
                   for (const std::vector<SqliteValue>& list : c.params) write_cells(w, list);
                   w.end_array().end_object();
                 },
                 [&](const Disconnect& c) { w.unsigned_integer(c.id); },
                 [&](const SubscribeToStream& c) {
                   w.begin_object().key("database").unsigned_integer(c.database).key("name").string(c.name);
                   if (c.parameters) w.key("parameters").value(*c.parameters);
                   write_optional_seconds(w, "ttl", c.ttl);
                   if (c.priority) w.key("priority").integer(*c.priority);
                   w.end_object();
                 },
                 [&](const UnsubscribeAll& c) {
                   w.begin_object().key("database").unsigned_integer(c.database).key("name").string(c.name);
                   if (c.parameters) w.key("parameters").value(*c.parameters);
                   w.end_object();
                 },
                 [&](const GetSyncStatus& c) { w.unsigned_integer(c.id); },
             },
             command);
}

}  // namespace

void write_sqlite_value(const SqliteValue& value, std::string& out) {
  json::Writer w;
  write_cell(w, value);
  out += w.str();
}

std::string write_command(const Command& command) {
  json::Writer w;
  w.begin_object().key(internal::kCommandVariantNames[command.index()]);
  write_command_payload(w, command);
  w.end_object();
  return w.take();
}

std::string write_response(const Response& response) {
  json::Writer w;
  std::visit(
      Overload{
          [&](const CreatedDatabase& r) {
            w.begin_object().key("CreatedDatabase").begin_object();
            w.key("handle").unsigned_integer(r.handle).key("event_key").integer(r.event_key);
            w.end_object().end_object();
          },
          [&](const CreatedHandle& r) { w.begin_object().key("CreatedHandle").unsigned_integer(r.id).end_object(); },
          [&](const ExecuteSqlResult& r) {
            std::size_t names = 0;
            for (const std::string& name : r.column_names) names += name.size() + 3;
            w.reserve(kReplyHead + names + rows_text_bound(r.rows));
            w.begin_object().key("ExecuteSqlResult").begin_object();
            w.key("is_autocommit").boolean(r.is_autocommit);
            w.key("last_insert_rowid").integer(r.last_insert_rowid);
            w.key("changes").unsigned_integer(r.changes);
            w.key("column_names").begin_array();
            for (const std::string& name : r.column_names) w.string(name);
            w.end_array();
            w.key("rows").begin_array();
            for (const SqliteRow& row : r.rows) write_cells(w, row);
            w.end_array();
            w.end_object().end_object();
          },
          [&](const ExecuteBatchResult& r) {
            w.begin_object().key("ExecuteBatchResult").begin_object();
            w.key("last_insert_rowid").integer(r.last_insert_rowid).key("changes").unsigned_integer(r.changes);
            w.end_object().end_object();
          },
          [&](const SyncStatus& r) {
            std::string status;
            ostrel::client::write_sync_status_json(*r.status, status);
            w.begin_object().key("SyncStatus").raw(status).end_object();
          },
          [&](const Void&) { w.string("Void"); },
      },
      response);
  return w.take();
}

}  // namespace bridge
