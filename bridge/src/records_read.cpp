// Reading the page's commands and parameter values from JSON.
//
// Everything is read from a json::Value, never from the text directly: the page's invocation
// arrives as one JSON text that the shell has already parsed once, a member given twice counts
// with its last value, and the members of a record are visited in the byte order of their keys,
// so that the first reason reported does not depend on the order the page wrote them in.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/overload.hpp"
#include "base/try.hpp"
#include "bridge/records.hpp"
#include "command_names.hpp"
#include "json/convert.hpp"
#include "json/error.hpp"
#include "json/messages.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "ostrel/schema.hpp"

namespace bridge {
namespace {

// Both the member looked up in the arguments and the name quoted in refusals, so changing it
// changes what the page must send.
constexpr std::string_view kArgumentKey = "command";
constexpr std::string_view kCommandName = "ostrel";

// Completes the refusal of booleans and objects in convert_sqlite_value. A bad blob element is
// reported with kExpectByte instead.
constexpr std::string_view kExpectSqliteValue = "Expected a SQLite value (string, number, array of bytes, null)";
// The json layer names number types by their C++ short names; a blob byte is one.
constexpr std::string_view kExpectByte = "uint8_t";
// The reason given for an integer above the signed 64-bit maximum.
constexpr std::string_view kIntegerOutOfRange = "out of range integral type conversion attempted";

json::Result<HandleId> read_handle(const json::Value& v) { return json::get_int<HandleId>(v); }

// The view from get_string points into the parsed value, so the text is copied: the command
// outlives the JSON it was read from, since it moves into a task of its own.
json::Status read_text(const json::Value& v, std::string& out) {
  QUORVEL_TRY_ASSIGN(const std::string_view text, json::get_string(v));
  out = std::string(text);
  return {};
}

// Lets a handle be read straight into a record's field or a command's id; on a failure the error
// is passed on and no command results.
json::Status read_handle_into(const json::Value& v, HandleId& out) {
  QUORVEL_TRY_ASSIGN(out, read_handle(v));
  return {};
}

// Seconds as a double; null is absent. Whether the value is usable as a duration is the command's
// business, so that a negative time-out is refused after reading and before any handle is looked up.
json::Status read_seconds(const json::Value& v, std::optional<double>& out) {
  // An explicit null ends up the same as a member left out: the optional is empty either way.
  if (v.is_null()) {
    out.reset();
    return {};
  }
  QUORVEL_TRY_ASSIGN(out, json::get_double(v));
  return {};
}

// Cannot fail: a value of whatever kind is copied as it stands, and only null counts as absent. An
// empty object is therefore still present, which is not the same as no parameters.
void read_parameters(const json::Value& v, std::optional<json::Value>& out) {
  if (v.is_null()) {
    out.reset();
  } else {
    out = v;
  }
}

// Maps one JSON value to one SQLite value: null to monostate, a string to text, a number to an
// integer or a double by the way it was parsed, and an array to a blob. For example, [1, 255]
// becomes a blob of two bytes, while [1, 256] fails at its second element.
json::Result<SqliteValue> convert_sqlite_value(const json::Value& v) {
  switch (v.kind()) {
    case json::ValueKind::kNull: return SqliteValue{std::monostate{}};
    case json::ValueKind::kString: return SqliteValue{v.string()};
    case json::ValueKind::kNumber: {
      const json::Number& n = v.number();
      switch (n.kind()) {
        case json::Number::Kind::kUnsigned:
          // The comparison is made unsigned, before the cast. 9223372036854775807 passes;
          // 9223372036854775808 would turn negative in the cast, so it is refused rather than
          // stored as another number.
          if (n.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return json::fail(std::string(kIntegerOutOfRange));
          }
          return SqliteValue{static_cast<std::int64_t>(n.unsigned_value())};
        case json::Number::Kind::kNegative: return SqliteValue{n.negative_value()};
        // Leaves only the inner switch; the return just below it then keeps the value as a double.
        case json::Number::Kind::kFloat: break;
      }
      return SqliteValue{n.float_value()};
    }
    case json::ValueKind::kArray: {
      Blob bytes;
      bytes.reserve(v.array().size());
      for (const json::Value& item : v.array()) {
        // One element that is not a byte fails the whole value, so no shortened blob gets through.
        // An empty array skips the loop and gives an empty blob, not null.
        QUORVEL_TRY_ASSIGN(const std::uint8_t byte, json::get_int<std::uint8_t>(item, kExpectByte));
        bytes.push_back(byte);
      }
      return SqliteValue{std::move(bytes)};
    }
    // These leave the switch for the failure at the end: true is not quietly bound as 1, and an
    // object is not turned into JSON text.
    case json::ValueKind::kBool:
    case json::ValueKind::kObject: break;
  }
  return json::fail(json::invalid_type(json::describe(v), kExpectSqliteValue));
}

// Keeps the values in the order of the array, as the position is all that identifies a parameter
// here. The first value that fails ends the reading with its error; an empty array gives an empty
// list.
json::Result<std::vector<SqliteValue>> read_params(const json::Value& v) {
  QUORVEL_TRY_ASSIGN(const std::span<const json::Value> items, json::get_array(v));
  std::vector<SqliteValue> params;
  params.reserve(items.size());
  for (const json::Value& item : items) {
    QUORVEL_TRY_ASSIGN(SqliteValue value, convert_sqlite_value(item));
    params.push_back(std::move(value));
  }
  return params;
}

// One level deeper than read_params: [[1, "a"], [2, "b"]] gives two lists of two values. A flat
// [1, 2] fails at its first item, which is not an array. The lists are not compared with each
// other, so differing lengths pass here.
json::Result<std::vector<std::vector<SqliteValue>>> read_param_lists(const json::Value& v) {
  QUORVEL_TRY_ASSIGN(const std::span<const json::Value> lists, json::get_array(v));
  std::vector<std::vector<SqliteValue>> params;
  params.reserve(lists.size());
  for (const json::Value& list : lists) {
    QUORVEL_TRY_ASSIGN(std::vector<SqliteValue> one, read_params(list));
    params.push_back(std::move(one));
  }
  return params;
}

// Shows the pattern of the record readers below: a table ties each key to an enumerator,
// convert_record walks the value and calls back with a field's index, and kFields.id turns that
// index into the enumerator to switch on. A failure returned by the callback becomes the record's.
json::Result<OpenDatabase> read_open_database(const json::Value& v) {
  enum class F : std::uint8_t { kName, kSchema };
  static constexpr auto kFields = json::named_fields<F>({{F::kName, "name"}, {F::kSchema, "schema"}});
  static constexpr json::RecordShape kShape{"OpenDatabase", kFields, json::ArrayForm::kAllFields};
  OpenDatabase out;
  QUORVEL_TRY(json::convert_record(v, kShape, [&](std::size_t field, const json::Value& value) -> json::Status {
    switch (kFields.id(field)) {
      case F::kName: return read_text(value, out.name);
      // The schema is turned back into JSON text without a look at its contents, because opening a
      // database takes text and hands it on. A schema of the wrong form therefore does not fail
      // here.
      case F::kSchema: out.schema = json::to_json(value); return {};
    }
    // Reaching this is undefined behaviour, so an enumerator added to F needs a case above as well
    // as its entry in kFields. The same holds for the other record readers.
    std::unreachable();
  }));
  return out;
}

json::Result<AcquireConnection> read_acquire_connection(const json::Value& v) {
  enum class F : std::uint8_t { kDatabase, kWrite, kTimeout };
  static constexpr auto kFields = json::named_fields<F>(
      {{F::kDatabase, "database"}, {F::kWrite, "write"}, {F::kTimeout, "timeout", json::Presence::kOptional}});
  // This record and UnsubscribeAll use this array form and expectation text. convert_command names
  // the same two types when it picks the message for a bare name, so a change to either shape has
  // to be matched there.
  static constexpr json::RecordShape kShape{"AcquireConnection", kFields, json::ArrayForm::kNone,
                                            json::kExpectStructVariant};
  AcquireConnection out;
  QUORVEL_TRY(json::convert_record(v, kShape, [&](std::size_t field, const json::Value& value) -> json::Status {
    switch (kFields.id(field)) {
      case F::kDatabase: return read_handle_into(value, out.database);
      case F::kWrite: {
        QUORVEL_TRY_ASSIGN(out.write, json::get_bool(value));
        return {};
      }
      // The number is taken unchecked: -1 is read successfully here and is left for page_duration
      // to refuse.
      case F::kTimeout: return read_seconds(value, out.timeout);
    }
    std::unreachable();
  }));
  return out;
}

// ExecuteSql and ExecuteBatch share their fields and differ in the depth of `params`.
template <class Record, auto kReadParams>
json::Result<Record> read_statement(const json::Value& v, std::string_view name) {
  enum class F : std::uint8_t { kConnection, kSql, kParams };
  static constexpr auto kFields =
      json::named_fields<F>({{F::kConnection, "connection"}, {F::kSql, "sql"}, {F::kParams, "params"}});
  // Built on each call rather than static, unlike the other shapes, because the name arrives as an
  // argument and differs between the two records.
  const json::RecordShape shape{name, kFields, json::ArrayForm::kAllFields};
  Record out;
  QUORVEL_TRY(json::convert_record(v, shape, [&](std::size_t field, const json::Value& value) -> json::Status {
    switch (kFields.id(field)) {
      case F::kConnection: return read_handle_into(value, out.connection);
      case F::kSql: return read_text(value, out.sql);
      case F::kParams: {
        // The reader is a template argument, so its result type has to suit the record's `params`:
        // read_params for ExecuteSql, read_param_lists for ExecuteBatch.
        QUORVEL_TRY_ASSIGN(out.params, kReadParams(value));
        return {};
      }
    }
    std::unreachable();
  }));
  return out;
}

// Only the database and the name are required. Parameters, ttl and priority may each be left out
// or null, with the same result: an empty optional.
json::Result<SubscribeToStream> read_subscribe(const json::Value& v) {
  enum class F : std::uint8_t { kDatabase, kName, kParameters, kTtl, kPriority };
  static constexpr auto kFields = json::named_fields<F>({{F::kDatabase, "database"},
                                                         {F::kName, "name"},
                                                         {F::kParameters, "parameters", json::Presence::kOptional},
                                                         {F::kTtl, "ttl", json::Presence::kOptional},
                                                         {F::kPriority, "priority", json::Presence::kOptional}});
  static constexpr json::RecordShape kShape{"SubscribeToStream", kFields, json::ArrayForm::kAllFields};
  SubscribeToStream out;
  QUORVEL_TRY(json::convert_record(v, kShape, [&](std::size_t field, const json::Value& value) -> json::Status {
    switch (kFields.id(field)) {
      case F::kDatabase: return read_handle_into(value, out.database);
      case F::kName: return read_text(value, out.name);
      case F::kParameters: read_parameters(value, out.parameters); return {};
      case F::kTtl: return read_seconds(value, out.ttl);
      case F::kPriority:
        // Null is handled before the sync client's reader is called, so that reader only has to
        // deal with a priority actually given.
        if (value.is_null()) {
          out.priority.reset();
          return {};
        }
        QUORVEL_TRY_ASSIGN(out.priority, ostrel::client::read_bucket_priority(value));
        return {};
    }
    std::unreachable();
  }));
  return out;
}

json::Result<UnsubscribeAll> read_unsubscribe(const json::Value& v) {
  enum class F : std::uint8_t { kDatabase, kName, kParameters };
  static constexpr auto kFields = json::named_fields<F>(
      {{F::kDatabase, "database"}, {F::kName, "name"}, {F::kParameters, "parameters", json::Presence::kOptional}});
  static constexpr json::RecordShape kShape{"UnsubscribeAll", kFields, json::ArrayForm::kNone,
                                            json::kExpectStructVariant};
  UnsubscribeAll out;
  QUORVEL_TRY(json::convert_record(v, kShape, [&](std::size_t field, const json::Value& value) -> json::Status {
    switch (kFields.id(field)) {
      case F::kDatabase: return read_handle_into(value, out.database);
      case F::kName: return read_text(value, out.name);
      case F::kParameters: read_parameters(value, out.parameters); return {};
    }
    std::unreachable();
  }));
  return out;
}

// A record read into the alternative that holds it.
template <class T>
json::Status read_into(json::Result<T> record, T& out) {
  // Assigns only on success; a failed record passes its error on and leaves the alternative empty.
  QUORVEL_TRY_ASSIGN(out, std::move(record));
  return {};
}

// The alternative at `index`, made empty, for its reader to fill in.
template <std::size_t... I>
Command empty_command(std::size_t index, std::index_sequence<I...> /*unused*/) {
  // in_place_index needs a constant, but the index is known only at run time. The table holds one
  // maker per alternative, so that entry 2, for example, makes alternative 2.
  static constexpr std::array<Command (*)(), sizeof...(I)> kMake = {+[] { return Command(std::in_place_index<I>); }...};
  return kMake[index]();
}

// Reads a command in three steps: the variant's name gives an index, the index gives an empty
// alternative, and the visit fills that alternative from the payload. Both read_command and
// read_command_args go through here.
json::Result<Command> convert_command(const json::Value& command) {
  QUORVEL_TRY_ASSIGN(const json::VariantRef variant, json::get_variant(command));
  // The position in kCommandVariantNames is used directly as the index into Command, so the names
  // must stand in the order of the variant's alternatives. Two names swapped would read a payload
  // as the wrong command.
  QUORVEL_TRY_ASSIGN(const std::size_t index, json::match_variant(variant.name, internal::kCommandVariantNames));
  Command out = empty_command(index, std::make_index_sequence<std::variant_size_v<Command>>{});
  if (variant.payload == nullptr) {
    // A bare name: every variant carries something, so the name alone is the wrong shape.
    const bool fields_in_variant =
        std::holds_alternative<AcquireConnection>(out) || std::holds_alternative<UnsubscribeAll>(out);
    return json::fail(json::invalid_type(json::kFoundUnitVariant,
                                         fields_in_variant ? json::kExpectStructVariant : json::kExpectNewtypeVariant));
  }
  // Visiting the empty alternative picks the reader by type. Each lambda writes into `out` itself,
  // so a failure part of the way leaves it half filled, but then the error is returned and `out`
  // is dropped.
  const json::Value& payload = *variant.payload;
  // Bare ids travel as the variant's whole payload.
  QUORVEL_TRY(std::visit(
      base::Overload{
          [&](OpenDatabase& c) { return read_into(read_open_database(payload), c); },
          [&](CloseHandle& c) { return read_handle_into(payload, c.id); },
          [&](AcquireConnection& c) { return read_into(read_acquire_connection(payload), c); },
          [&](ExecuteSql& c) { return read_into(read_statement<ExecuteSql, read_params>(payload, "ExecuteSql"), c); },
          [&](ExecuteBatch& c) {
            return read_into(read_statement<ExecuteBatch, read_param_lists>(payload, "ExecuteBatch"), c);
          },
          [&](Disconnect& c) { return read_handle_into(payload, c.id); },
          [&](SubscribeToStream& c) { return read_into(read_subscribe(payload), c); },
          [&](UnsubscribeAll& c) { return read_into(read_unsubscribe(payload), c); },
          [&](GetSyncStatus& c) { return read_handle_into(payload, c.id); },
      },
      out));
  return out;
}

// For the reason "x" this gives: invalid args `command` for command `ostrel`: x.
std::string refusal(std::string_view reason) {
  std::string text = "invalid args `";
  text.append(kArgumentKey).append("` for command `").append(kCommandName).append("`: ").append(reason);
  return text;
}

}  // namespace

// For a command that is already parsed. The reason comes back bare, without the wrapping that
// read_command_args adds through refusal.
std::expected<Command, std::string> read_command(const json::Value& command) {
  auto read = convert_command(command);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

// Takes the call's whole arguments as text, finds the command in them and converts it. Bad JSON, a
// missing command and a command that does not convert are all reported through refusal, so the
// page sees one form of message.
std::expected<Command, std::string> read_command_args(std::string_view args_json) {
  const json::Result<json::Value> args = json::parse_value(args_json);
  if (!args) return std::unexpected(refusal(args.error().display()));
  // Arguments that are valid JSON but no object, such as [] or null, get the same answer as an
  // object without the key. The pointer found refers into `args`, which must live until the
  // conversion is done.
  const json::Value* command = args->kind() == json::ValueKind::kObject ? args->object().find(kArgumentKey) : nullptr;
  if (command == nullptr) {
    std::string reason = "command ";
    reason.append(kCommandName).append(" missing required key ").append(kArgumentKey);
    return std::unexpected(refusal(reason));
  }
  auto read = convert_command(*command);
  if (!read) return std::unexpected(refusal(read.error().message()));
  return std::move(*read);
}

// The conversion used for statement parameters, offered for a single value, so the same integer
// limit and the same refusal of booleans and objects apply.
std::expected<SqliteValue, std::string> read_sqlite_value(const json::Value& value) {
  auto read = convert_sqlite_value(value);
  if (!read) return std::unexpected(read.error().message());
  return std::move(*read);
}

}  // namespace bridge
