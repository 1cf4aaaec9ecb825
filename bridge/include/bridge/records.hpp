// The bridge command's wire format: the Command the page sends as the argument `command` of
// "plugin:ostrel|ostrel", the Response written back, and SqliteValue, the one cell and parameter
// type, in both directions.
//
//   auto command = bridge::read_command_args(R"({"command":{"CloseHandle":3}})");
//   // command: CloseHandle{3}; a bad one: "invalid args `command` for command `ostrel`: ..."
//   std::string reply = bridge::write_response(bridge::CreatedHandle{4});   // "{\"CreatedHandle\":4}"
//
// Reading goes through a json::Value first, so a member given twice counts with its last value; the
// kind of a number follows how it is written (100 is an Integer, 100.0 a Real).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "ostrel/status.hpp"

namespace bridge {

// An id the bridge gave out for an open database, a connection lease or a stream subscription.
using HandleId = std::uint64_t;

// One SQL parameter or result cell. The alternatives are in the record's declared order.
using Blob = std::vector<std::uint8_t>;
struct SqliteValue {
  std::variant<std::string, std::int64_t, double, Blob, std::monostate> value;  // Text, Integer, Real, Blob, Null
  friend bool operator==(const SqliteValue&, const SqliteValue&) = default;
};
using SqliteRow = std::vector<SqliteValue>;

// ---- Commands, in the order of the variant.
struct OpenDatabase {
  std::string name;
  std::string schema;  // the compact JSON text of the `schema` value ("null" for null)
  friend bool operator==(const OpenDatabase&, const OpenDatabase&) = default;
};
struct CloseHandle {
  HandleId id = 0;
  friend bool operator==(const CloseHandle&, const CloseHandle&) = default;
};
struct AcquireConnection {
  HandleId database = 0;
  bool write = false;
  std::optional<double> timeout;  // seconds; absent: no limit. Not range-checked by the reader.
  friend bool operator==(const AcquireConnection&, const AcquireConnection&) = default;
};
struct ExecuteSql {
  HandleId connection = 0;
  std::string sql;
  std::vector<SqliteValue> params;
  friend bool operator==(const ExecuteSql&, const ExecuteSql&) = default;
};
struct ExecuteBatch {
  HandleId connection = 0;
  std::string sql;
  std::vector<std::vector<SqliteValue>> params;
  friend bool operator==(const ExecuteBatch&, const ExecuteBatch&) = default;
};
struct Disconnect {
  HandleId id = 0;
  friend bool operator==(const Disconnect&, const Disconnect&) = default;
};
struct SubscribeToStream {
  HandleId database = 0;
  std::string name;
  std::optional<json::Value> parameters;  // absent for null
  std::optional<double> ttl;              // seconds; not range-checked by the reader
  std::optional<std::int32_t> priority;   // 0 to 2147483647 once read
  friend bool operator==(const SubscribeToStream&, const SubscribeToStream&) = default;
};
struct UnsubscribeAll {
  HandleId database = 0;
  std::string name;
  std::optional<json::Value> parameters;
  friend bool operator==(const UnsubscribeAll&, const UnsubscribeAll&) = default;
};
struct GetSyncStatus {
  HandleId id = 0;
  friend bool operator==(const GetSyncStatus&, const GetSyncStatus&) = default;
};
using Command = std::variant<OpenDatabase, CloseHandle, AcquireConnection, ExecuteSql, ExecuteBatch, Disconnect,
                             SubscribeToStream, UnsubscribeAll, GetSyncStatus>;

// The value of `command` -> the Command, or the reason it cannot be read ("invalid type: ...").
std::expected<Command, std::string> read_command(const json::Value& command);
// The whole argument record of the invocation (its JSON text) -> the Command, or the page's refusal
// text: "invalid args `command` for command `ostrel`: {reason}".
std::expected<Command, std::string> read_command_args(std::string_view args_json);
// One parameter value; the reason when it is none.
std::expected<SqliteValue, std::string> read_sqlite_value(const json::Value& value);

// The canonical JSON of a command (object forms, members in declared order, absent optionals left
// out): what read_command reads back equal. A non-finite timeout or ttl is written as null, so it
// reads back absent; the reader never makes one.
// REQUIRES: an OpenDatabase's schema is one JSON text, as the reader leaves it.
std::string write_command(const Command& command);
// Appends the cell's JSON to `out`: floats in their shortest form that reads back (3.0 keeps its
// ".0"), NaN and the infinities as null, blobs as arrays of byte values.
void write_sqlite_value(const SqliteValue& value, std::string& out);

// ---- Responses, in the order of the variant.
struct CreatedDatabase {
  HandleId handle = 0;
  std::int32_t event_key = 0;
};
struct CreatedHandle {
  HandleId id = 0;
};
struct ExecuteSqlResult {
  bool is_autocommit = true;
  std::int64_t last_insert_rowid = 0;
  std::uint64_t changes = 0;
  std::vector<std::string> column_names;
  std::vector<SqliteRow> rows;
};
struct ExecuteBatchResult {
  std::int64_t last_insert_rowid = 0;
  std::uint64_t changes = 0;
};
struct SyncStatus {
  ostrel::client::SyncStatusSnapshot status;  // REQUIRES: not null
};
struct Void {};
using Response = std::variant<CreatedDatabase, CreatedHandle, ExecuteSqlResult, ExecuteBatchResult, SyncStatus, Void>;

// The reply's JSON text: {"CreatedHandle":4}, ..., and the string "Void" for Void.
std::string write_response(const Response& response);

}  // namespace bridge
