// The application schema as the sync client hands it to the engine: the records of a structured
// schema, their checks, the one JSON document the engine reads, and its installation.
//
// A Schema is either the page's own JSON text, which the client passes on byte for byte and never
// parses, or records built by a program that uses the client directly, which are checked before
// they are installed.
//
//   Schema schema = structured_schema({.tables = {Table{.name = "products",
//                                                       .columns = {{"name", ColumnType::Text}}}}});
//   std::string doc;
//   QUORVEL_TRY(write_schema_json(schema, doc));
//   // {"tables":[{"name":"products","view_name":null,"columns":[{"name":"name","type":"TEXT"}],
//   //   "indexes":[],"local_only":false,"insert_only":false,"ignore_empty_update":false,
//   //   "include_metadata":false}],"raw_tables":[]}
//   QUORVEL_TRY(replace_schema(schema, writer_connection));   // inside a transaction
//
// Names are compared exactly: `ID` is not the implicit `id` column.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/value.hpp"
#include "ostrel/sql.hpp"

namespace ostrel::client {

enum class ColumnType { Integer, Text, Real };

// A declared column of a synced table. Every synced table also has the implicit text column `id`,
// which is never declared.
struct Column {
  std::string name;
  ColumnType column_type;
};

struct IndexedColumn {
  std::string name;  // a column of the table, or id
  bool ascending;
  std::string type_name;  // the column type the index uses, written unchanged
};

struct Index {
  std::string name;
  std::vector<IndexedColumn> columns{};
};

struct TrackPreviousValues {
  std::optional<std::vector<std::string>> column_filter{};  // absent: every column
  bool only_when_changed = false;
};

struct TableOptions {
  bool local_only = false, insert_only = false, track_metadata = false;
  std::optional<TrackPreviousValues> track_previous_values{};
  bool ignore_empty_updates = false;
};

struct Table {
  std::string name;                                 // in the schema and in downloaded rows
  std::optional<std::string> view_name_override{};  // the generated view's name when not `name`
  std::vector<Column> columns{};
  std::vector<Index> indexes{};
  TableOptions options{};
};

// One parameter of a raw table's statement: the row's id, one column of the row's data, or the
// row's remaining columns as one JSON object.
struct PendingStatementParam {
  struct Id {};
  struct Column {
    std::string name;
  };
  struct Rest {};

  std::variant<Id, Column, Rest> value;

  static PendingStatementParam id() { return {Id{}}; }
  static PendingStatementParam column(std::string name) { return {Column{std::move(name)}}; }
  static PendingStatementParam rest() { return {Rest{}}; }
};

struct PendingStatement {
  std::string sql;  // with positional parameters
  std::vector<PendingStatementParam> params{};
};

struct RawTableSchema {
  std::optional<std::string> table_name{};  // absent: the raw table's name
  std::optional<std::vector<std::string>> synced_columns{};
  TableOptions options{};
};

// A table the application owns, into which the engine writes downloaded rows of type `name`.
struct RawTable {
  std::string name;
  std::optional<RawTableSchema> schema{};
  std::optional<PendingStatement> put{}, del{};  // `del` is the document's "delete"
  std::optional<std::string> clear{};            // SQL run when local data is cleared
};

struct StructuredSchema {
  std::vector<Table> tables{};
  std::vector<RawTable> raw_tables{};
};

class Schema {
 public:
  explicit Schema(std::string text) : form_(std::move(text)) {}
  explicit Schema(StructuredSchema records) : form_(std::move(records)) {}

  // The JSON text of a schema in text form, else null.
  const std::string* text() const { return std::get_if<std::string>(&form_); }
  // The records of a structured schema, else null.
  const StructuredSchema* structured() const { return std::get_if<StructuredSchema>(&form_); }

 private:
  std::variant<std::string, StructuredSchema> form_;
};

// A schema in text form holding `text`.
Schema schema_from_json(std::string text);
// A schema in structured form.
Schema structured_schema(StructuredSchema records);

// The checks a structured schema passes before it is installed, in their order; the first failure
// is an ArgumentError, for example "Duplicate table name: products" or "Name for column (unit
// price) contains invalid characters.". A name fails on any Unicode white space or on one of
// " # % ' , . [ ]. Raw-table names, synced columns and indexed columns get no name check.
Status validate_schema(const StructuredSchema& schema);

// Appends the schema's document to `out`: a text form as it is, a structured one as compact JSON
// with members in the order the engine documents, without validating. A structured schema holding
// a text that is not UTF-8 fails with JsonConversion ("invalid unicode code point") and leaves
// `out` as it was: JSON cannot carry such a name, and writing a replacement character instead
// would install a table other than the one asked for.
Status write_schema_json(const Schema& schema, std::string& out);

// Validates a structured schema, then installs the document with "SELECT ostrel_replace_schema(?)".
// A text schema goes to the engine unchecked; its faults come back as the statement's error.
// REQUIRES: `db` has the engine loaded and an open transaction.
Status replace_schema(const Schema& schema, sqlite3* db);

// A bucket priority given by the page: an integer from 0 to 2147483647. Outside the signed 32-bit
// range: "int too large"; a negative one: "invalid argument: Invalid bucket priority value"; any
// other value: the invalid-type error expecting "a priority as an integer between 0 and 3
// (inclusive)". The errors have no position.
std::expected<std::int32_t, json::Error> read_bucket_priority(const json::Value& value);

}  // namespace ostrel::client
