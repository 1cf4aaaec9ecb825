// Reading the schema document and raw-table declarations.
//
//   json::Result<Schema> schema = parse_schema(R"({"tables":[{"name":"orders","columns":[
//       {"name":"total","type":"REAL"}]}]})");
//   if (!schema) return fail(error_invalid_argument_json(schema.error()));
//
// Every record is an object; Schema, Column, Index, IndexedColumn and PendingStatement may also be
// an array of their values in field order. Members a record does not define are skipped (their
// nesting not counted); a Table or RawTable holds them instead until the object has ended, since
// its options stand among its own members, and those held values count towards the nesting limit.
// Failures are the JSON layer's errors with their positions; an error found in a table's options
// is placed after the table's closing brace, where the options are read.
#pragma once

#include <string_view>

#include "error.hpp"
#include "json/reader.hpp"
#include "schema/schema.hpp"

namespace ostrel::core {

// The whole text as one Schema; only blanks may follow it.
json::Result<Schema> parse_schema(std::string_view text);
// One Schema at the reader's position, inside a larger document.
json::Result<Schema> read_schema_json(json::Reader& reader);
// The whole text as one RawTable; only blanks may follow it.
json::Result<RawTable> parse_raw_table(std::string_view text);
json::Result<RawTable> read_raw_table(json::Reader& reader);

// Column and index-column types go unquoted into generated SQL, so only plain type names pass:
// letters, digits, underscores and blanks, optionally followed by a parenthesised list of numbers
// ("TEXT", "INTEGER", "VARCHAR(20)", "DECIMAL(10, 2)"). Checked before any SQL is built from the
// schema; a refused type is an InvalidArgument error naming it.
bool is_plain_sql_type(std::string_view type);
CoreResult<void> check_column_types(const Schema& schema);

}  // namespace ostrel::core
