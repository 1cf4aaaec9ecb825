// The bridge's wire records: argument texts the page may send, read into commands or refused with
// the exact text the page receives; the JSON of every reply and of result cells; and commands
// written in canonical form reading back equal.
#include "bridge/records.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cells.hpp"
#include "json/value.hpp"
#include "ostrel/status.hpp"

namespace bridge {
namespace {

using testing::blob;
using testing::integer;
using testing::null;
using testing::real;
using testing::text;

json::Value parsed(std::string_view text) {
  auto v = json::parse_value(text);
  EXPECT_TRUE(v) << text << ": " << v.error().display();
  return v ? std::move(*v) : json::Value();
}

std::string args(std::string_view command) { return std::string(R"({"command":)") + std::string(command) + "}"; }

// The command written back, for failure messages: Command has no printer of its own.
std::string shown(const std::expected<Command, std::string>& c) {
  return c ? write_command(*c) : "refused: " + c.error();
}

constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

TEST(BridgeReadCommandArgs, ReadsEveryVariantInEachOfItsForms) {
  struct Case {
    std::string command;  // the value of `command`
    Command expected;
  };
  const Case kCases[] = {
      {R"({"CloseHandle":3})", CloseHandle{3}},
      {R"({"CloseHandle":18446744073709551615})", CloseHandle{kMaxId}},
      {R"({"Disconnect":0})", Disconnect{0}},
      {R"({"GetSyncStatus":7})", GetSyncStatus{7}},
      // The schema is handed on as compact text, whatever blanks the page wrote.
      {R"({"OpenDatabase":{"name":"/data/till.db","schema":{ "tables" : [ ] }}})",
       OpenDatabase{"/data/till.db", R"({"tables":[]})"}},
      {R"({"OpenDatabase":{"name":":memory:","schema":null}})", OpenDatabase{":memory:", "null"}},
      {R"({"OpenDatabase":["x.db","v1"]})", OpenDatabase{"x.db", R"("v1")"}},
      {R"({"AcquireConnection":{"database":1,"write":true}})", AcquireConnection{1, true, std::nullopt}},
      {R"({"AcquireConnection":{"database":1,"write":false,"timeout":null}})",
       AcquireConnection{1, false, std::nullopt}},
      {R"({"AcquireConnection":{"database":1,"write":false,"timeout":5}})", AcquireConnection{1, false, 5.0}},
      // Range checks belong to the command, which refuses these before looking the handle up.
      {R"({"AcquireConnection":{"database":9,"write":true,"timeout":-1}})", AcquireConnection{9, true, -1.0}},
      {R"({"AcquireConnection":{"database":0,"write":true,"timeout":1e300}})", AcquireConnection{0, true, 1e300}},
      {R"({"AcquireConnection":{"database":0,"write":true,"timeout":18446744073709551615.0}})",
       AcquireConnection{0, true, 18446744073709551616.0}},
      {R"({"ExecuteSql":{"connection":2,"sql":"SELECT ?","params":[1],"include_result_set":true}})",
       ExecuteSql{2, "SELECT ?", {integer(1)}}},
      {R"({"ExecuteSql":[2,"SELECT ?, ?",["a",null]]})", ExecuteSql{2, "SELECT ?, ?", {text("a"), null()}}},
      {R"j({"ExecuteBatch":{"connection":4,"sql":"INSERT INTO t VALUES (?)","params":[[1],[2.5],[]]}})j",
       ExecuteBatch{4, "INSERT INTO t VALUES (?)", {{integer(1)}, {real(2.5)}, {}}}},
      {R"({"ExecuteBatch":[4,"x",[]]})", ExecuteBatch{4, "x", {}}},
      {R"({"SubscribeToStream":[0,"orders",null,null,null]})", SubscribeToStream{0, "orders", {}, {}, {}}},
      {R"({"SubscribeToStream":{"database":0,"name":"orders","parameters":{"store":"s1"},"ttl":60,"priority":7}})",
       SubscribeToStream{0, "orders", parsed(R"({"store":"s1"})"), 60.0, 7}},
      {R"({"SubscribeToStream":{"database":0,"name":"s","parameters":null,"priority":2147483647}})",
       SubscribeToStream{0, "s", {}, {}, 2147483647}},
      // Whether parameters must be an object is the command's to decide.
      {R"({"SubscribeToStream":{"database":0,"name":"s","parameters":[1,2]}})",
       SubscribeToStream{0, "s", parsed("[1,2]"), {}, {}}},
      {R"({"UnsubscribeAll":{"database":3,"name":"s","parameters":{"a":1}}})",
       UnsubscribeAll{3, "s", parsed(R"({"a":1})")}},
      {R"({"UnsubscribeAll":{"database":3,"name":"s"}})", UnsubscribeAll{3, "s", {}}},
      // A member given twice counts with its last value, at every level.
      {R"({"CloseHandle":1,"CloseHandle":2})", CloseHandle{2}},
      {R"({"ExecuteSql":{"connection":1,"sql":"a","params":[],"sql":"b"}})", ExecuteSql{1, "b", {}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    const auto read = read_command_args(args(c.command));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == c.expected) << "read as " << shown(read);
  }
  const auto twice = read_command_args(R"({"command":{"CloseHandle":1},"command":{"Disconnect":5}})");
  EXPECT_TRUE(twice && *twice == Command{Disconnect{5}}) << shown(twice);
}

TEST(BridgeReadCommandArgs, ReadsParametersByTheirWrittenForm) {
  struct Case {
    std::string value;
    SqliteValue expected;
  };
  const Case kCases[] = {
      {"9223372036854775807", integer(kMaxInt)},
      {"-9223372036854775808", integer(kMinInt)},
      {"100", integer(100)},
      {"100.0", real(100.0)},
      {"1e3", real(1000.0)},
      {"-0", real(-0.0)},
      // Beyond both 64-bit ranges a number can only be a float.
      {"18446744073709551616", real(18446744073709551616.0)},
      {"-9223372036854775809", real(-9223372036854775808.0)},
      {R"("")", text("")},
      {R"("caf\u00e9\n")", text("café\n")},
      {"[]", blob({})},
      {"[0,255,7]", blob({0, 255, 7})},
      {"null", null()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    const auto direct = read_sqlite_value(parsed(c.value));
    ASSERT_TRUE(direct) << direct.error();
    EXPECT_EQ(direct->value.index(), c.expected.value.index());
    EXPECT_TRUE(*direct == c.expected);
    const auto read = read_command_args(args(R"({"ExecuteSql":{"connection":0,"sql":"","params":[)" + c.value + "]}}"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE((*read == Command{ExecuteSql{0, "", {c.expected}}})) << shown(read);
  }
  // -0 stays a Real with its sign, which the page's statement may tell apart.
  const auto negative_zero = read_sqlite_value(parsed("-0.0"));
  ASSERT_TRUE(negative_zero && std::holds_alternative<double>(negative_zero->value));
  EXPECT_TRUE(std::signbit(std::get<double>(negative_zero->value)));
}

TEST(BridgeReadCommandArgs, RefusesWithThePagesText) {
  const std::string kPrefix = "invalid args `command` for command `ostrel`: ";
  const std::string kPriorityText = "a priority as an integer between 0 and 3 (inclusive)";
  const std::string kSqliteValueText = "Expected a SQLite value (string, number, array of bytes, null)";
  const auto sql_params = [](std::string params) {
    return args(R"({"ExecuteSql":{"connection":0,"sql":"SELECT 1","params":[)" + params + "]}}");
  };
  struct Case {
    std::string args;  // the whole argument text
    std::string reason;
  };
  const Case kCases[] = {
      // The argument record itself.
      {"{}", "command ostrel missing required key command"},
      {R"({"Command":{"CloseHandle":1}})", "command ostrel missing required key command"},
      {"[]", "command ostrel missing required key command"},
      {R"({"command":)", "EOF while parsing a value at line 1 column 11"},
      // The variant's shape.
      {args(R"("CloseHandle")"), "invalid type: unit variant, expected newtype variant"},
      {args(R"("OpenDatabase")"), "invalid type: unit variant, expected newtype variant"},
      {args(R"("GetSyncStatus")"), "invalid type: unit variant, expected newtype variant"},
      {args(R"("AcquireConnection")"), "invalid type: unit variant, expected struct variant"},
      {args(R"("UnsubscribeAll")"), "invalid type: unit variant, expected struct variant"},
      {args("{}"), "invalid value: map, expected map with a single key"},
      {args(R"({"ExecuteSql":{},"CloseHandle":1})"), "invalid value: map, expected map with a single key"},
      {args("5"), "invalid type: integer `5`, expected string or map"},
      {args("null"), "invalid type: null, expected string or map"},
      {args("[1]"), "invalid type: sequence, expected string or map"},
      {args("true"), "invalid type: boolean `true`, expected string or map"},
      {args(R"("Nope")"),
       "unknown variant `Nope`, expected one of `OpenDatabase`, `CloseHandle`, `AcquireConnection`, `ExecuteSql`, "
       "`ExecuteBatch`, `Disconnect`, `SubscribeToStream`, `UnsubscribeAll`, `GetSyncStatus`"},
      {args(R"({"closeHandle":1})"),
       "unknown variant `closeHandle`, expected one of `OpenDatabase`, `CloseHandle`, `AcquireConnection`, "
       "`ExecuteSql`, `ExecuteBatch`, `Disconnect`, `SubscribeToStream`, `UnsubscribeAll`, `GetSyncStatus`"},
      // Handle ids.
      {args(R"({"CloseHandle":-1})"), "invalid value: integer `-1`, expected uint64_t"},
      {args(R"({"CloseHandle":1.5})"), "invalid type: floating point `1.5`, expected uint64_t"},
      {args(R"({"CloseHandle":3.0})"), "invalid type: floating point `3.0`, expected uint64_t"},
      {args(R"({"Disconnect":18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e19`, expected uint64_t"},
      {args(R"({"GetSyncStatus":"3"})"), R"(invalid type: string "3", expected uint64_t)"},
      {args(R"({"AcquireConnection":{"database":null,"write":true}})"), "invalid type: null, expected uint64_t"},
      // Records: their types, lengths and missing fields.
      {args(R"({"ExecuteSql":"SELECT 1"})"), R"(invalid type: string "SELECT 1", expected struct ExecuteSql)"},
      {args(R"({"ExecuteBatch":5})"), "invalid type: integer `5`, expected struct ExecuteBatch"},
      {args(R"({"SubscribeToStream":true})"), "invalid type: boolean `true`, expected struct SubscribeToStream"},
      {args(R"({"OpenDatabase":null})"), "invalid type: null, expected struct OpenDatabase"},
      {args(R"({"AcquireConnection":[0,true,null]})"), "invalid type: sequence, expected struct variant"},
      {args(R"({"UnsubscribeAll":[0,"s",null]})"), "invalid type: sequence, expected struct variant"},
      {args(R"({"ExecuteSql":[0,"SELECT 1"]})"), "invalid length 2, expected struct ExecuteSql with 3 elements"},
      {args(R"({"ExecuteSql":[0,"SELECT 1",[],null]})"), "invalid length 4, expected fewer elements in array"},
      {args(R"({"ExecuteBatch":[]})"), "invalid length 0, expected struct ExecuteBatch with 3 elements"},
      {args(R"({"SubscribeToStream":[0,"s",null,null]})"),
       "invalid length 4, expected struct SubscribeToStream with 5 elements"},
      {args(R"({"OpenDatabase":["x.db"]})"), "invalid length 1, expected struct OpenDatabase with 2 elements"},
      {args(R"({"ExecuteSql":{}})"), "missing field `connection`"},
      {args(R"({"ExecuteSql":{"connection":1}})"), "missing field `sql`"},
      {args(R"({"ExecuteSql":{"connection":1,"sql":"x"}})"), "missing field `params`"},
      {args(R"({"AcquireConnection":{"database":1,"timeout":5}})"), "missing field `write`"},
      {args(R"({"OpenDatabase":{"name":"x.db"}})"), "missing field `schema`"},
      {args(R"({"UnsubscribeAll":{"database":1,"parameters":{}}})"), "missing field `name`"},
      // The first member in byte order of the keys that cannot be read is the one reported.
      {args(R"({"ExecuteSql":{"sql":5,"connection":"x","params":{}}})"),
       R"(invalid type: string "x", expected uint64_t)"},
      {args(R"({"ExecuteSql":{"sql":5,"params":{},"connection":1}})"), "invalid type: map, expected a sequence"},
      {args(R"({"ExecuteSql":{"sql":5,"params":[],"connection":1}})"), "invalid type: integer `5`, expected a string"},
      // Field types.
      {args(R"({"AcquireConnection":{"database":1,"write":"yes"}})"),
       R"(invalid type: string "yes", expected a boolean)"},
      {args(R"({"AcquireConnection":{"database":1,"write":null}})"), "invalid type: null, expected a boolean"},
      {args(R"({"AcquireConnection":{"database":1,"write":true,"timeout":"5"}})"),
       R"(invalid type: string "5", expected double)"},
      {args(R"({"SubscribeToStream":{"database":1,"name":"s","ttl":[]}})"), "invalid type: sequence, expected double"},
      {args(R"({"OpenDatabase":{"name":7,"schema":{}}})"), "invalid type: integer `7`, expected a string"},
      {args(R"({"SubscribeToStream":{"database":1,"name":"s","priority":2147483648}})"), "int too large"},
      {args(R"({"SubscribeToStream":{"database":1,"name":"s","priority":-2147483649}})"), "int too large"},
      {args(R"({"SubscribeToStream":{"database":1,"name":"s","priority":-1}})"),
       "invalid argument: Invalid bucket priority value"},
      {args(R"({"SubscribeToStream":{"database":1,"name":"s","priority":1.5}})"),
       "invalid type: floating point `1.5`, expected " + kPriorityText},
      {args(R"({"SubscribeToStream":[1,"s",null,null,"3"]})"),
       R"(invalid type: string "3", expected )" + kPriorityText},
      {args(R"({"ExecuteBatch":{"connection":1,"sql":"x","params":[[1],2]}})"),
       "invalid type: integer `2`, expected a sequence"},
      {args(R"({"ExecuteBatch":{"connection":1,"sql":"x","params":[[true]]}})"),
       "invalid type: boolean `true`, expected " + kSqliteValueText},
      // Parameter values.
      {sql_params("9223372036854775808"), "out of range integral type conversion attempted"},
      {sql_params("18446744073709551615"), "out of range integral type conversion attempted"},
      {sql_params("true"), "invalid type: boolean `true`, expected " + kSqliteValueText},
      {sql_params(R"({"a":1})"), "invalid type: map, expected " + kSqliteValueText},
      {sql_params("[256]"), "invalid value: integer `256`, expected uint8_t"},
      {sql_params("[0,-1]"), "invalid value: integer `-1`, expected uint8_t"},
      {sql_params("[1.0]"), "invalid type: floating point `1.0`, expected uint8_t"},
      {sql_params(R"(["a"])"), R"(invalid type: string "a", expected uint8_t)"},
      {sql_params("[[1]]"), "invalid type: sequence, expected uint8_t"},
      // Only the first reason found is reported.
      {sql_params("1, true, 9223372036854775808"), "invalid type: boolean `true`, expected " + kSqliteValueText},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    const auto read = read_command_args(c.args);
    ASSERT_FALSE(read) << "read as " << shown(read);
    EXPECT_EQ(read.error(), kPrefix + c.reason);
  }
}

TEST(BridgeReadCommand, GivesTheReasonWithoutTheFrame) {
  const auto read = read_command(parsed(R"({"CloseHandle":-1})"));
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "invalid value: integer `-1`, expected uint64_t");
  const auto value = read_sqlite_value(parsed("[300]"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "invalid value: integer `300`, expected uint8_t");
}

TEST(BridgeWriteCommand, WritesTheCanonicalFormThatReadsBackEqual) {
  struct Case {
    std::string command;  // as the page may send it
    std::string canonical;
  };
  const Case kCases[] = {
      {R"({"CloseHandle":18446744073709551615})", R"({"CloseHandle":18446744073709551615})"},
      {R"({"OpenDatabase":["x.db",{"b":[1,2.0],"a":"\u0001"}]})",
       R"({"OpenDatabase":{"name":"x.db","schema":{"a":"\u0001","b":[1,2.0]}}})"},
      {R"({"AcquireConnection":{"write":true,"database":1,"timeout":5}})",
       R"({"AcquireConnection":{"database":1,"write":true,"timeout":5.0}})"},
      {R"({"AcquireConnection":{"database":1,"write":false,"timeout":null}})",
       R"({"AcquireConnection":{"database":1,"write":false}})"},
      {R"({"ExecuteSql":[2,"SELECT \"q\"",[-9223372036854775808,0.5,"t\n",[0,255],null,1e300]]})",
       R"({"ExecuteSql":{"connection":2,"sql":"SELECT \"q\"","params":[-9223372036854775808,0.5,"t\n",[0,255],null,1e300]}})"},
      {R"({"ExecuteBatch":[2,"x",[[],[1.0]]]})", R"({"ExecuteBatch":{"connection":2,"sql":"x","params":[[],[1.0]]}})"},
      {R"({"SubscribeToStream":[0,"s",null,null,null]})", R"({"SubscribeToStream":{"database":0,"name":"s"}})"},
      {R"({"SubscribeToStream":[0,"s",{"z":1,"a":[]},0.25,0]})",
       R"({"SubscribeToStream":{"database":0,"name":"s","parameters":{"a":[],"z":1},"ttl":0.25,"priority":0}})"},
      {R"({"UnsubscribeAll":{"name":"s","database":0,"parameters":"p"}})",
       R"({"UnsubscribeAll":{"database":0,"name":"s","parameters":"p"}})"},
      {R"({"Disconnect":4})", R"({"Disconnect":4})"},
      {R"({"GetSyncStatus":0})", R"({"GetSyncStatus":0})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    const auto read = read_command_args(args(c.command));
    ASSERT_TRUE(read) << read.error();
    const std::string written = write_command(*read);
    EXPECT_EQ(written, c.canonical);
    const auto again = read_command(parsed(written));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again == *read) << "read back as " << shown(again);
  }
}

TEST(BridgeWriteSqliteValue, WritesCellsAsThePageReadsThem) {
  struct Case {
    SqliteValue cell;
    std::string json;
  };
  const Case kCases[] = {
      {real(std::nan("")), "null"},
      {real(std::numeric_limits<double>::infinity()), "null"},
      {real(-std::numeric_limits<double>::infinity()), "null"},
      {real(3.0), "3.0"},
      {real(-0.0), "-0.0"},
      {real(0.1), "0.1"},
      {real(1.0 / 3.0), "0.3333333333333333"},
      {integer(3), "3"},
      {integer(kMinInt), "-9223372036854775808"},
      {blob({0, 255}), "[0,255]"},
      {blob({}), "[]"},
      {text(""), R"("")"},
      {text("\"\\\b\t\n\f\r"), R"("\"\\\b\t\n\f\r")"},
      {text(std::string("\x00\x01\x0b\x1f\x7f", 5)), R"("\u0000\u0001\u000b\u001f)"
                                                     "\x7f\""},
      {text("café €"), "\"café €\""},
      {null(), "null"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    std::string out = "[";
    write_sqlite_value(c.cell, out);
    EXPECT_EQ(out, "[" + c.json);
    // A finite cell reads back as the same value and kind.
    if (!std::holds_alternative<double>(c.cell.value) || std::isfinite(std::get<double>(c.cell.value))) {
      const auto back = read_sqlite_value(parsed(c.json));
      ASSERT_TRUE(back) << back.error();
      EXPECT_TRUE(*back == c.cell);
      EXPECT_EQ(back->value.index(), c.cell.value.index());
    }
  }
}

TEST(BridgeWriteResponse, WritesEachReplyAsThePageReadsIt) {
  ExecuteSqlResult rows;
  rows.is_autocommit = false;
  rows.last_insert_rowid = -7;
  rows.changes = 18446744073709551615u;
  rows.column_names = {"id", "price \"net\"", "img"};
  rows.rows = {{integer(1), real(2.0), blob({0, 255})}, {text("a\tb"), real(std::nan("")), null()}};

  struct Case {
    const char* name;
    Response response;
    std::string json;
  };
  const Case kCases[] = {
      {"database", CreatedDatabase{0, 3}, R"({"CreatedDatabase":{"handle":0,"event_key":3}})"},
      {"database, negative key", CreatedDatabase{kMaxId, -2147483648},
       R"({"CreatedDatabase":{"handle":18446744073709551615,"event_key":-2147483648}})"},
      {"handle", CreatedHandle{4}, R"({"CreatedHandle":4})"},
      {"rows", rows,
       R"({"ExecuteSqlResult":{"is_autocommit":false,"last_insert_rowid":-7,"changes":18446744073709551615,)"
       R"("column_names":["id","price \"net\"","img"],"rows":[[1,2.0,[0,255]],["a\tb",null,null]]}})"},
      {"no rows", ExecuteSqlResult{},
       R"({"ExecuteSqlResult":{"is_autocommit":true,"last_insert_rowid":0,"changes":0,"column_names":[],"rows":[]}})"},
      {"batch", ExecuteBatchResult{kMaxInt, 1},
       R"({"ExecuteBatchResult":{"last_insert_rowid":9223372036854775807,"changes":1}})"},
      {"void", Void{}, R"("Void")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_response(c.response), c.json);
  }
}

TEST(BridgeWriteResponse, SyncStatusHoldsExactlyWhatTheClientsWriterWrites) {
  using namespace ostrel::client;
  DownloadSyncStatus core;
  core.connected = true;
  core.downloading = true;
  auto status =
      std::make_shared<const SyncStatusData>(UploadFailed{OstrelError(ArgumentError{"no \"token\""})},
                                             std::make_shared<const DownloadSyncStatus>(std::move(core)), std::nullopt);
  std::string expected;
  write_sync_status_json(*status, expected);
  ASSERT_NE(expected.find("no \\\"token\\\""), std::string::npos) << expected;

  const std::string reply = write_response(SyncStatus{status});
  EXPECT_EQ(reply, R"({"SyncStatus":)" + expected + "}");
  const json::Value value = parsed(reply);
  ASSERT_EQ(value.kind(), json::ValueKind::kObject);
  EXPECT_EQ(value.object().size(), 1u);
  EXPECT_NE(value.object().find("SyncStatus"), nullptr);
}

}  // namespace
}  // namespace bridge
