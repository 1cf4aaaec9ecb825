// Every malformed document that the system's readers must refuse, with the exact message and the
// line and column at which the reader stopped; then the documents at the edges that they must
// accept.
#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fixture_records.hpp"
#include "json/json.hpp"

namespace {

// Reads `document` whole with the named reader: "ok", or the error's display text.
std::string outcome(std::string_view reader, std::string_view document) {
  // The lambda takes the reader as a generic parameter because the readers return different result
  // types. Turning each result into text here lets one table of strings cover them all.
  auto run = [&](auto read) -> std::string {
    auto result = json::read_document(document, read);
    // The display text carries both the message and the line and column, so a single string
    // comparison in the tests checks what went wrong and where. The record itself is dropped, and
    // tests that look at its fields call json::read_document directly.
    return result ? "ok" : result.error().display();
  };
  // Readers are chosen by name so that a case can be plain data. A new reader needs a line here
  // before a table can use its name, and the names must match exactly.
  if (reader == "value") return run(json::read_value);
  if (reader == "schema") return run(fixture::read_schema);
  if (reader == "table") return run(fixture::read_table);
  if (reader == "column") return run(fixture::read_column);
  if (reader == "indexed_column") return run(fixture::read_indexed_column);
  if (reader == "line") return run(fixture::read_line);
  if (reader == "op_type") return run(fixture::read_op_type);
  if (reader == "param") return run(fixture::read_param);
  if (reader == "counters") return run(fixture::read_counters);
  // ADD_FAILURE marks the test as failed but does not leave the function, so a value must still be
  // returned. The empty string equals neither "ok" nor an error text in the tables, so the
  // caller's comparison fails as well and shows the case with the misspelt name.
  ADD_FAILURE() << "no reader " << reader;
  return {};
}

// One document and the exact text that outcome() must give for it. The document is an owning
// string because the nesting test joins its documents at run time. The reader name is a view, so
// it has to point at something that outlives the table, as the string literals used here do.
struct MalformedCase {
  std::string_view reader;
  std::string document;
  std::string result;
};

// Lines and columns count from 1, and column 0 means that no byte was read. An unexpected byte is
// reported where it stands: in "[1 2]" the 2 is column 4. A value of the wrong type is reported at
// its last byte if it is a scalar (null in {"tables":null} ends at column 14) but at the opening
// bracket if it is an array. Options of a table are checked when the table ends, so "local_only":1
// with its 1 at column 39 is reported at the closing brace, column 40. Ordinary literals stand
// where the document needs real control or non-UTF-8 bytes.
const MalformedCase kMalformed[] = {
    {"value", R"()", R"(EOF while parsing a value at line 1 column 0)"},
    {"value", R"(   )", R"(EOF while parsing a value at line 1 column 3)"},
    {"value", R"(x)", R"(expected value at line 1 column 1)"},
    {"value", R"(])", R"(expected value at line 1 column 1)"},
    {"value", R"({} x)", R"(trailing characters at line 1 column 4)"},
    {"value", "[1]\n x", R"(trailing characters at line 2 column 2)"},
    {"value", R"([)", R"(EOF while parsing a list at line 1 column 1)"},
    {"value", R"([1)", R"(EOF while parsing a list at line 1 column 2)"},
    {"value", R"([1,)", R"(EOF while parsing a value at line 1 column 3)"},
    {"value", R"([1,])", R"(trailing comma at line 1 column 4)"},
    {"value", R"([1 2])", R"(expected `,` or `]` at line 1 column 4)"},
    {"value", R"({)", R"(EOF while parsing an object at line 1 column 1)"},
    {"value", R"({"a")", R"(EOF while parsing an object at line 1 column 4)"},
    {"value", R"({"a" 1})", R"(expected `:` at line 1 column 6)"},
    {"value", R"({"a":1)", R"(EOF while parsing an object at line 1 column 6)"},
    {"value", R"({"a":1,)", R"(EOF while parsing a value at line 1 column 7)"},
    {"value", R"({"a":1,})", R"(trailing comma at line 1 column 8)"},
    {"value", R"({"a":1 "b":2})", R"(expected `,` or `}` at line 1 column 8)"},
    {"value", R"({1:2})", R"(key must be a string at line 1 column 2)"},
    {"value", R"({"a":1,2:3})", R"(key must be a string at line 1 column 8)"},
    {"value", R"({"a":})", R"(expected value at line 1 column 6)"},
    {"value", R"(nul)", R"(EOF while parsing a value at line 1 column 3)"},
    {"value", R"(nulx)", R"(expected ident at line 1 column 4)"},
    {"value", R"([tx])", R"(expected ident at line 1 column 3)"},
    {"value", R"([fals])", R"(expected ident at line 1 column 6)"},
    {"value", R"("abc)", R"(EOF while parsing a string at line 1 column 4)"},
    {"value", R"("a\x")", R"(invalid escape at line 1 column 4)"},
    {"value", R"("a\)", R"(EOF while parsing a string at line 1 column 3)"},
    {"value", R"("\u12G4")", R"(invalid escape at line 1 column 6)"},
    {"value", R"("\u12)", R"(EOF while parsing a string at line 1 column 5)"},
    {"value", R"("\uD800")", R"(unexpected end of hex escape at line 1 column 8)"},
    {"value", R"("\uD800\n")", R"(unexpected end of hex escape at line 1 column 9)"},
    {"value", R"("\uD800\u0041")", R"(lone leading surrogate in hex escape at line 1 column 13)"},
    {"value", R"("\uDC00")", R"(invalid unicode code point at line 1 column 7)"},
    {"value", "\"a\tb\"", R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 3)"},
    {"value", "\"a\001\"", R"(control character (\u0000-\u001F) found while parsing a string at line 1 column 3)"},
    {"value", "\"a\377\277\"", R"(invalid unicode code point at line 1 column 3)"},
    {"value", "\"\355\240\200\"", R"(invalid unicode code point at line 1 column 2)"},
    {"value", "\"\300\257\"", R"(invalid unicode code point at line 1 column 2)"},
    {"value", R"(-)", R"(EOF while parsing a value at line 1 column 1)"},
    {"value", R"(-x)", R"(invalid number at line 1 column 2)"},
    {"value", R"(01)", R"(invalid number at line 1 column 2)"},
    {"value", R"(-01)", R"(invalid number at line 1 column 3)"},
    {"value", R"(1.)", R"(EOF while parsing a value at line 1 column 2)"},
    {"value", R"(1.x)", R"(invalid number at line 1 column 3)"},
    {"value", R"(1e)", R"(EOF while parsing a value at line 1 column 2)"},
    {"value", R"([1e+])", R"(invalid number at line 1 column 5)"},
    {"value", R"(.5)", R"(expected value at line 1 column 1)"},
    {"value", R"(+1)", R"(expected value at line 1 column 1)"},
    {"value", R"(1e400)", R"(number out of range at line 1 column 5)"},
    {"value", R"([-1.5e309])", R"(number out of range at line 1 column 9)"},
    {"value", "{\n  \"a\": 1,\n  \"b\" 2\n}", R"(expected `:` at line 3 column 7)"},
    {"value", "[\r\n1,\r\n]", R"(trailing comma at line 3 column 1)"},
    {"schema", R"([])", R"(invalid length 0, expected struct Schema with 2 elements at line 1 column 2)"},
    {"schema", R"({"tables":[],"raw_tables":null})", R"(invalid type: null, expected a sequence at line 1 column 30)"},
    {"schema", R"({"tables":null})", R"(invalid type: null, expected a sequence at line 1 column 14)"},
    {"schema", R"({"tables":[]} x)", R"(trailing characters at line 1 column 15)"},
    {"schema", R"({"tables":[]}{})", R"(trailing characters at line 1 column 14)"},
    {"schema", R"([[],[],1])", R"(trailing characters at line 1 column 8)"},
    {"schema", R"([[],[],])", R"(trailing comma at line 1 column 8)"},
    {"schema", R"([[],[])", R"(EOF while parsing a list at line 1 column 6)"},
    {"schema", R"([[],[] 1])", R"(expected `,` or `]` at line 1 column 8)"},
    {"schema", R"("tables")", R"(invalid type: string "tables", expected struct Schema at line 1 column 8)"},
    {"schema", R"({"tables":[{}]})", R"(missing field `name` at line 1 column 13)"},
    {"schema", R"({"tables":[{"columns":[]}]})", R"(missing field `name` at line 1 column 25)"},
    {"schema", R"({"tables":[{"name":"t"}]})", R"(missing field `columns` at line 1 column 23)"},
    {"schema", R"({"tables":[{"name":"a","name":"b"}]})", R"(duplicate field `name` at line 1 column 29)"},
    {"schema", R"({"tables":[{"name":"a","name"}]})", R"(duplicate field `name` at line 1 column 29)"},
    {"schema", R"({"tables":[[]]})", R"(invalid type: sequence, expected struct Table at line 1 column 12)"},
    {"schema", R"({"tables":[{"name":"t","columns":{}}]})",
     R"(invalid type: map, expected a sequence at line 1 column 34)"},
    {"table", R"({"name":"t","view_name":7,"columns":[]})",
     R"(invalid type: integer `7`, expected a string at line 1 column 25)"},
    {"table", R"({"name":"t","columns":[],"include_old":null})",
     R"(invalid type: null, expected an array of columns, or true at line 1 column 44)"},
    {"table", R"({"name":"t","columns":[],"include_old":"a"})",
     R"(invalid type: string "a", expected an array of columns, or true at line 1 column 43)"},
    {"table", R"({"name":"t","columns":[],"include_old":[1]})",
     R"(invalid type: integer `1`, expected a string at line 1 column 43)"},
    {"table", R"({"name":"t","columns":[],"include_old":true,"include_old":true})",
     R"(duplicate field `include_old` at line 1 column 63)"},
    {"table", R"({"name":"t","columns":[],"local_only":1})",
     R"(invalid type: integer `1`, expected a boolean at line 1 column 40)"},
    {"table", R"({"name":"t","columns":[],"local_only":null})",
     R"(invalid type: null, expected a boolean at line 1 column 43)"},
    {"table", R"({"name":"t","columns":[],"local\u005fonly":true})",
     R"(invalid type: string "local_only", expected a borrowed string at line 1 column 48)"},
    {"table", R"({"name":"t","columns":[],"\u0078":1})",
     R"(invalid type: string "x", expected a borrowed string at line 1 column 36)"},
    {"table", R"({"name":"t","columns":[],"x":[1,]})", R"(trailing comma at line 1 column 33)"},
    {"column", R"(["c"])", R"(invalid length 1, expected struct Column with 2 elements at line 1 column 5)"},
    {"column", R"(["c","T",null])", R"(trailing characters at line 1 column 10)"},
    {"column", R"({"name":"c","type":1})", R"(invalid type: integer `1`, expected a string at line 1 column 20)"},
    {"column", R"({"name":"c","type":"T","x":{"y":[}]}})", R"(expected value at line 1 column 34)"},
    {"indexed_column", R"({"name":"c","type":"T"})", R"(missing field `ascending` at line 1 column 23)"},
    {"indexed_column", R"(["c","yes","T"])", R"(invalid type: string "yes", expected a boolean at line 1 column 10)"},
    {"indexed_column", R"(["c",true])",
     R"(invalid length 2, expected struct IndexedColumn with 3 elements at line 1 column 10)"},
    {"line", R"({"checkpoint_complete":null})",
     R"(invalid type: null, expected struct CheckpointComplete at line 1 column 27)"},
    {"line", R"({"checkpoint_complete":[1]})", R"(trailing characters at line 1 column 25)"},
    {"line", R"({"checkpoint_complete":{},"x":1})", R"(expected value at line 1 column 26)"},
    {"line", R"({"checkpoint_complete":{})", R"(EOF while parsing an object at line 1 column 25)"},
    {"line", R"({"checkpoint_complete":{}} x)", R"(trailing characters at line 1 column 28)"},
    {"line", R"({"checkpoint_complete" {}})", R"(expected `:` at line 1 column 24)"},
    {"line", R"("checkpoint")", R"(invalid type: unit variant, expected newtype variant at line 1 column 12)"},
    {"line", R"("nothing")", R"(invalid type: unit variant, expected newtype variant at line 1 column 9)"},
    {"line", R"("\u0063heckpoint")",
     R"(invalid type: string "checkpoint", expected a borrowed string at line 1 column 17)"},
    {"line", R"({"\u0063heckpoint":{}})",
     R"(invalid type: string "checkpoint", expected a borrowed string at line 1 column 18)"},
    {"line", R"([])", R"(expected value at line 1 column 1)"},
    {"line", R"({})", R"(expected value at line 1 column 2)"},
    {"line", R"({)", R"(EOF while parsing an object at line 1 column 1)"},
    {"line", R"({1:2})", R"(key must be a string at line 1 column 2)"},
    {"line", R"()", R"(EOF while parsing a value at line 1 column 0)"},
    {"line", " \n ", R"(EOF while parsing a value at line 2 column 1)"},
    {"line", R"(null)", R"(expected value at line 1 column 1)"},
    {"line", R"({"unknown":[1,]})", R"(trailing comma at line 1 column 15)"},
    {"line", R"({"unknown":{"a":tru}})", R"(expected ident at line 1 column 20)"},
    {"line", R"({"checkpoint":["1"]})",
     R"(invalid length 2, expected struct Checkpoint with 4 elements at line 1 column 19)"},
    {"line", R"({"checkpoint":{"buckets":[]}})", R"(missing field `last_op_id` at line 1 column 28)"},
    {"line", R"({"checkpoint":{}})", R"(missing field `last_op_id` at line 1 column 16)"},
    {"line", R"({"checkpoint":{"write_checkpoint":null,"write_checkpoint":null}})",
     R"(duplicate field `write_checkpoint` at line 1 column 57)"},
    {"line", R"({"checkpoint":{"last_op_id":1}})",
     R"(invalid type: integer `1`, expected a string at line 1 column 29)"},
    {"line", R"({"checkpoint":{"last_op_id":"9223372036854775808"}})",
     R"(number too large to fit in target type at line 1 column 49)"},
    {"line", R"({"checkpoint":{"last_op_id":" 1"}})", R"(invalid digit found in string at line 1 column 32)"},
    {"line", R"({"checkpoint":{"last_op_id":""}})", R"(cannot parse integer from empty string at line 1 column 30)"},
    {"line", R"({"checkpoint":["1",null,[{"bucket":"b","checksum":1,"count":9223372036854775808}]]})",
     R"(invalid value: integer `9223372036854775808`, expected int64_t at line 1 column 79)"},
    {"line", R"({"checkpoint":["1",null,[{"bucket":"b","checksum":1,"count":18446744073709551616}]]})",
     R"(invalid type: floating point `1.8446744073709552e19`, expected int64_t at line 1 column 80)"},
    {"line", R"({"checkpoint":["1",null,[["b",-1]]]})",
     R"(invalid value: integer `-1`, expected uint32_t at line 1 column 32)"},
    {"line", R"({"checkpoint":["1",null,[["b",4294967296]]]})",
     R"(invalid value: integer `4294967296`, expected uint32_t at line 1 column 40)"},
    {"line", R"({"checkpoint":["1",null,[["b"]]]})",
     R"(invalid length 1, expected struct BucketChecksum with 3 elements at line 1 column 30)"},
    {"line", R"({"token_expires_in":1.0})",
     R"(invalid type: floating point `1.0`, expected int32_t at line 1 column 23)"},
    {"line", R"({"token_expires_in":1e3})",
     R"(invalid type: floating point `1000.0`, expected int32_t at line 1 column 23)"},
    {"line", R"({"token_expires_in":-0})",
     R"(invalid type: floating point `-0.0`, expected int32_t at line 1 column 22)"},
    {"line", R"({"token_expires_in":1.5e-7})",
     R"(invalid type: floating point `1.5e-7`, expected int32_t at line 1 column 26)"},
    {"line", R"({"token_expires_in":2147483648})",
     R"(invalid value: integer `2147483648`, expected int32_t at line 1 column 30)"},
    {"line", R"({"token_expires_in":-2147483649})",
     R"(invalid value: integer `-2147483649`, expected int32_t at line 1 column 31)"},
    {"line", R"({"token_expires_in":null})", R"(invalid type: null, expected int32_t at line 1 column 24)"},
    {"line", R"({"token_expires_in":"5"})", R"(invalid type: string "5", expected int32_t at line 1 column 23)"},
    {"line", R"({"token_expires_in":[1]})", R"(invalid type: sequence, expected int32_t at line 1 column 21)"},
    {"line", R"({"data":{"bucket":"b"}})", R"(missing field `data` at line 1 column 22)"},
    {"line", R"({"data":{"data":[]}})", R"(missing field `bucket` at line 1 column 19)"},
    {"line", R"({"data":{"bucket":"b","data":[{"op_id":"1","op":"PUT","data":{}}]}})",
     R"(invalid type: map, expected a string at line 1 column 62)"},
    {"op_type", R"({"PUT":1})", R"(invalid type: integer `1`, expected unit at line 1 column 8)"},
    {"op_type", R"("put")",
     R"(unknown variant `put`, expected one of `CLEAR`, `MOVE`, `PUT`, `REMOVE` at line 1 column 5)"},
    {"op_type", R"({"put":null})",
     R"(unknown variant `put`, expected one of `CLEAR`, `MOVE`, `PUT`, `REMOVE` at line 1 column 6)"},
    {"op_type", R"({"PUT":null,"MOVE":null})", R"(expected value at line 1 column 12)"},
    {"op_type", R"({"PUT":nul})", R"(expected ident at line 1 column 11)"},
    {"op_type", R"({"PUT":null)", R"(EOF while parsing an object at line 1 column 11)"},
    {"op_type", R"({"PUT" null})", R"(expected `:` at line 1 column 8)"},
    {"op_type", R"({})", R"(expected value at line 1 column 2)"},
    {"op_type", R"(1)", R"(expected value at line 1 column 1)"},
    {"op_type", R"(["PUT"])", R"(expected value at line 1 column 1)"},
    {"param", R"("Column")", R"(invalid type: unit variant, expected newtype variant at line 1 column 8)"},
    {"param", R"("Other")", R"(unknown variant `Other`, expected one of `Id`, `Column`, `Rest` at line 1 column 7)"},
    {"param", R"({"Id":1})", R"(invalid type: integer `1`, expected unit at line 1 column 7)"},
    {"param", R"({"Column":1})", R"(invalid type: integer `1`, expected a string at line 1 column 11)"},
    {"param", R"({"Column":"a","x":1})", R"(expected value at line 1 column 14)"},
    {"param", R"({"Rest":null)", R"(EOF while parsing an object at line 1 column 12)"},
    {"param", R"({})", R"(expected value at line 1 column 2)"},
    {"param", R"({1:null})", R"(key must be a string at line 1 column 2)"},
    {"param", R"(null)", R"(expected value at line 1 column 1)"},
    {"param", R"()", R"(EOF while parsing a value at line 1 column 0)"},
    {"counters", R"([1])", R"(invalid length 1, expected struct ProgressCounters with 2 elements at line 1 column 3)"},
    {"counters", R"([1,2,3])", R"(trailing characters at line 1 column 6)"},
    {"counters", R"([1,2,])", R"(trailing comma at line 1 column 6)"},
    {"counters", R"({"total":5.0,"downloaded":1})",
     R"(invalid type: floating point `5.0`, expected int64_t at line 1 column 12)"},
    {"counters", R"({"total":9223372036854775808,"downloaded":1})",
     R"(invalid value: integer `9223372036854775808`, expected int64_t at line 1 column 28)"},
    {"counters", R"({"total":1,"total":1,"downloaded":2})", R"(duplicate field `total` at line 1 column 18)"},
    {"counters", R"({"total":1})", R"(missing field `downloaded` at line 1 column 11)"},
    {"counters", R"("x")", R"(invalid type: string "x", expected struct ProgressCounters at line 1 column 3)"},
    {"counters", R"(true)", R"(invalid type: boolean `true`, expected struct ProgressCounters at line 1 column 4)"},
};

// The expected texts are compared whole, so rewording a message or moving the point at which a
// reader stops breaks the cases that depend on it. Such a change has to update this table too.
TEST(MalformedDocuments, EachFailsWithItsMessageAndPosition) {
  // EXPECT_EQ lets the loop go on after a mismatch, so one run lists all the cases that differ.
  // The reader name and the document are printed because the loop gives no other clue to which
  // entry failed.
  for (const MalformedCase& c : kMalformed) {
    EXPECT_EQ(outcome(c.reader, c.document), c.result) << c.reader << " reading " << c.document;
  }
}

// Builds arrays inside each other around an optional inner text: nested(2, "{") is "[[{]]". With
// no inner text the innermost array is empty, so nested(127) is exactly 127 levels deep and 254
// bytes long. The inner text is not checked, which lets a caller put a fault at the very bottom.
std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Completes a message the way display() writes it, for documents that stay on one line: the line
// number is fixed at 1, so a document with a newline before the fault cannot use it.
std::string at_column(std::string_view message, std::size_t column) {
  return std::string(message) + " at line 1 column " + std::to_string(column);
}

// Levels that are read count from the outermost, whoever reads them; skipped values may nest as
// deep as they like.
TEST(MalformedDocuments, NestingIsLimitedForReadValuesOnly) {
  // This prefix and the next three stop just before a value, and each case adds the value and then
  // the closing brackets. Here "x" is an unknown member of a table, whose value counts towards the
  // limit. The prefix is 40 bytes long, so the 125th bracket after it, level 128 of the document,
  // is column 165.
  const std::string table = R"({"tables":[{"name":"t","columns":[],"x":)";
  // The same unknown member "x", now inside a column rather than the table. Its value is skipped,
  // so 5000 levels pass where the table's own member fails at 125.
  const std::string column = R"({"tables":[{"name":"t","columns":[{"name":"c","type":"T","x":)";
  // A stream is kept as a json::Value, so it is read and not skipped. The prefix is 56 bytes long
  // and leaves three levels open, which puts the refused bracket at column 56 + 125 = 181.
  const std::string stream = R"({"checkpoint":{"last_op_id":"1","buckets":[],"streams":[)";
  // The value of a line kind that the reader does not know is skipped, so depth does not matter
  // but syntax still does. With 11 bytes of prefix, 5000 "[" and one "{", the faulty "]" is column
  // 5013, which shows that the skip keeps its exact position at great depth.
  const std::string unknown = R"({"unknown":)";
  const std::string limit = "recursion limit exceeded";
  // Cases at the limit come in pairs, one level apart, so a count that is off by one in either
  // direction fails one of the two. An object uses up a level just as an array does: inside
  // {"a":...} there is room for 126 arrays, and the 127th is refused at column 5 + 127 = 132.
  const MalformedCase cases[] = {
      {"value", nested(127), "ok"},
      {"value", nested(128), at_column(limit, 128)},
      {"value", R"({"a":)" + nested(126) + "}", "ok"},
      {"value", R"({"a":)" + nested(127) + "}", at_column(limit, 5 + 127)},
      // The schema object, the tables array and the table object are the first three levels.
      {"schema", table + nested(124) + "}]}", "ok"},
      {"schema", table + nested(125) + "}]}", at_column(limit, table.size() + 125)},
      {"schema", column + nested(5000) + "}]}]}", "ok"},
      // Line object, checkpoint object and streams array, then the stream value.
      {"line", stream + nested(124) + "]}}", "ok"},
      {"line", stream + nested(125) + "]}}", at_column(limit, stream.size() + 125)},
      {"line", unknown + nested(5000) + "}", "ok"},
      // The "]" that stands where the key of the innermost "{" should is the fault.
      {"line", unknown + nested(5000, "{") + "}", at_column("key must be a string", unknown.size() + 5000 + 1 + 1)},
      {"counters", R"({"total":1,"x":)" + nested(5000) + R"(,"downloaded":2})", "ok"},
  };
  for (const MalformedCase& c : cases) {
    // The deepest documents are over ten thousand bytes long, so the failure message shows just
    // the start. Eighty bytes are enough to hold the longest prefix, 61 bytes, and substr simply
    // returns the whole text when it is shorter. Two cases of a pair look alike in that cut and
    // are told apart by their expected result.
    EXPECT_EQ(outcome(c.reader, c.document), c.result) << c.reader << " reading " << c.document.substr(0, 80);
  }
}

// A whole text may end in blanks of any of the four kinds, and in nothing else.
TEST(WellFormedDocuments, BlanksAroundTheValueAreAccepted) {
  // No blanks, a lone newline, then a run holding all four kinds of blank: space, tab, carriage
  // return and newline.
  for (std::string_view blanks : {"", "\n", " \t\r\n "}) {
    std::string text = std::string(blanks) + R"({"tables":[]})" + std::string(blanks);
    EXPECT_EQ(outcome("schema", text), "ok") << text;
    // The line reader gets blanks in front as well, because it has to look past them to tell an
    // object from a string before it can choose a kind.
    EXPECT_EQ(outcome("line", std::string(blanks) + R"({"checkpoint_complete":{}})"), "ok");
  }
  EXPECT_EQ(outcome("value", "[]\n"), "ok");
  // The blank after the array is passed over first, so the position is that of the x at column 4
  // and not of the blank at column 3.
  EXPECT_EQ(outcome("value", "[] x"), "trailing characters at line 1 column 4");
}

TEST(WellFormedDocuments, RecordsAcceptTheirObjectAndArrayForms) {
  // The outer array is the schema itself, its first element is the list of tables, and
  // ["c","REAL"] is a column given by position as name and type. The table stays an object because
  // a table has no array form: {"tables":[[]]} is refused in kMalformed.
  auto schema = json::read_document(R"([[{"name":"t","columns":[["c","REAL"]]}]])", fixture::read_schema);
  // The assertions stop the test here on failure, since the lines below dereference the result and
  // index into its tables. The streamed error text is evaluated on failure alone, so calling
  // error() does no harm when the read succeeded.
  ASSERT_TRUE(schema) << schema.error().display();
  ASSERT_EQ(schema->tables.size(), 1u);
  EXPECT_EQ(schema->tables[0].columns[0].type, "REAL");
  // The second element of the schema array was left out, and that reads as an empty list. The
  // first one cannot be left out: "[]" fails with "invalid length 0".
  EXPECT_TRUE(schema->raw_tables.empty());

  // Unknown members of any value are passed over; escaped member names match.
  auto table =
      json::read_document(R"({"n\u0061me":"t","x":{"y":[1,{"z":null}]},"view_name":null,"columns":[{"name":"c",)"
                          R"j("type":"VARCHAR(20)","extra":[[[]]]}],"local_only":true,"insert_only":true,)j"
                          R"("local_only":false,"include_old":["b","a","b"]})",
                          fixture::read_table);
  ASSERT_TRUE(table) << table.error().display();
  EXPECT_EQ(table->name, "t");
  // An explicit null and a member that is left out both leave view_name without a value, while a
  // number there is a type error.
  EXPECT_FALSE(table->view_name.has_value());
  // The type ends in a parenthesis followed by a quote, which would close a plain raw string
  // early. That is why this piece of the document above uses the j delimiter.
  EXPECT_EQ(table->columns[0].type, "VARCHAR(20)");
  // Following the document, the flags go from 1 (local_only) to 3 (insert_only added) to 2. A
  // repeated boolean option is therefore allowed and the last one wins, unlike a repeated "name"
  // or "include_old", which is a duplicate field error.
  EXPECT_EQ(table->flags, 2u);  // local_only set, then cleared
  // The names come back sorted with duplicates kept: "b", "a", "b" becomes "a", "b", "b".
  // Collecting them in a set, or keeping the document's order, would fail this line.
  EXPECT_EQ(table->include_old, (std::vector<std::string>{"a", "b", "b"}));

  // An empty list is not the same as no list: the optional must hold a value, and that value must
  // be empty. Code that treats the two alike would lose the fact that the member was given.
  auto empty_include = json::read_document(R"({"name":"t","columns":[],"include_old":[]})", fixture::read_table);
  ASSERT_TRUE(empty_include);
  EXPECT_TRUE(empty_include->include_old.has_value());
  EXPECT_TRUE(empty_include->include_old->empty());

  // The array form gives last_op_id, write_checkpoint, buckets and streams in that order, and
  // streams may be left off the end. Operation ids are strings holding a number: a leading plus is
  // accepted, but " 1" with a blank, an empty string and a bare 1 are refused in kMalformed.
  auto checkpoint = json::read_document(R"({"checkpoint":["+12",null,[]]})", fixture::read_line);
  ASSERT_TRUE(checkpoint) << checkpoint.error().display();
  EXPECT_EQ(checkpoint->kind, fixture::LineKind::kCheckpoint);
  EXPECT_EQ(checkpoint->checkpoint.last_op_id, 12);
  EXPECT_FALSE(checkpoint->checkpoint.write_checkpoint.has_value());
  EXPECT_TRUE(checkpoint->checkpoint.streams.empty());

  // Whatever an object holds here is passed over, while an array must be empty: [1] fails with
  // "trailing characters", and null is not accepted in place of either form.
  for (std::string_view complete : {R"({})", R"({"a":[1,{"b":2}]})", R"([])"}) {
    // The joined text is a temporary that is gone once this statement ends. After a successful
    // read the loop looks at the kind alone, a plain enum that does not refer back to the text.
    auto line = json::read_document(R"({"checkpoint_complete":)" + std::string(complete) + "}", fixture::read_line);
    ASSERT_TRUE(line) << complete;
    EXPECT_EQ(line->kind, fixture::LineKind::kCheckpointComplete);
  }

  // An unknown member name gives kUnknown instead of an error, so a line of a kind added later can
  // still be read. The value 1.5e400 does not fit a double and would be "number out of range" if
  // it were read into a json::Value.
  auto unknown = json::read_document(R"({"later_kind":{"a":[1.5e400]}})", fixture::read_line);
  ASSERT_TRUE(unknown) << "a skipped number is checked for its syntax only";
  EXPECT_EQ(unknown->kind, fixture::LineKind::kUnknown);

  // Both ends of the int64_t range are valid, and 9223372036854775808, one above the top, is
  // refused in kMalformed. The lowest value is the delicate one: its magnitude does not fit an
  // int64_t, so parsing the digits as a positive int64_t and negating afterwards would overflow.
  auto counters = json::read_document(R"([-9223372036854775808,9223372036854775807])", fixture::read_counters);
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->total, INT64_MIN);
  EXPECT_EQ(counters->downloaded, INT64_MAX);
}

TEST(WellFormedDocuments, UnitVariantsComeAsStringsOrSingleNullMembers) {
  for (std::string_view text : {R"("PUT")", R"({"PUT":null})", R"("P\u0055T")", R"( { "PUT" : null } )"}) {
    auto op = json::read_document(text, fixture::read_op_type);
    ASSERT_TRUE(op) << text << ": " << op.error().display();
    EXPECT_EQ(*op, fixture::OpType::kPut);
  }
  auto entry = json::read_document(R"({"op_\u0069d":"-5","op":"REMOVE","data":null})", fixture::read_oplog_entry);
  ASSERT_TRUE(entry) << entry.error().display();
  EXPECT_EQ(entry->op_id, -5);
  EXPECT_EQ(entry->op, fixture::OpType::kRemove);
  // A null payload reads as no data. A payload that is present must be a JSON string: an object in
  // its place is a type error in kMalformed.
  EXPECT_FALSE(entry->data.has_value());

  // Column carries a name, so it has to come as an object with a string value. The bare string
  // "Column" is refused with "expected newtype variant".
  auto column = json::read_document(R"({"Column":"name"})", fixture::read_param);
  ASSERT_TRUE(column);
  EXPECT_EQ(column->kind, fixture::Param::Kind::kColumn);
  EXPECT_EQ(column->column, "name");
  // Rest carries nothing, so the bare string is enough and there is no value to check beyond the
  // kind.
  auto rest = json::read_document(R"("Rest")", fixture::read_param);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->kind, fixture::Param::Kind::kRest);
}

}  // namespace
