// Turning the schema document into SQL: the generated view of each table with its INSTEAD OF
// triggers, the text builders those triggers share with the raw tables' CRUD triggers, and the
// schema replacement that brings data tables, indexes and views in line with a document.
//
// Every table is stored in a data table of two columns, id and data (the row as one JSON object
// text); the application reads and writes a view with one typed column per declared column:
//
//   CREATE VIEW "orders"("id", "total") AS SELECT id, CAST(json_extract(data, '$.total') as REAL)
//     FROM "ot_data__orders" -- ostrel-auto-generated
//
// The triggers write the data table and, for synced tables, record the change in the upload queue
// through the ostrel_crud / ostrel_crud_ tables. Generated texts are compared with what
// sqlite_master holds, byte for byte, so installing the same schema again changes nothing.
//
// Identifiers are written between double quotes and string literals between single quotes, each
// with its quote doubled. Column and index-column types go into the text unquoted: the schema
// replacement refuses, before it builds anything, a type that is not a plain type name
// (check_column_types).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "schema/inspection.hpp"
#include "schema/schema.hpp"

namespace ostrel::core {

enum class WriteType : std::uint8_t { kInsert, kUpdate, kDelete };
enum class UpdateType : std::uint8_t { kPut, kPatch, kDelete };

// "INSERT", "UPDATE", "DELETE" / "PUT", "PATCH", "DELETE".
std::string_view write_type_text(WriteType type);
std::string_view update_type_text(UpdateType type);

// The columns a row expression walks, with the options that decide the old values and the
// options number of a CRUD entry: a table's declared columns, or a raw table's resolved ones.
struct ColumnSource {
  std::vector<std::string_view> names;
  const std::optional<IncludeOld>* include_old = nullptr;  // REQUIRES: not null
  TableOptionFlags flags;
};
ColumnSource column_source(const Table& table);

// One CRUD-recording statement.
struct CrudStatement {
  UpdateType op = UpdateType::kPut;
  std::string_view id_expression;  // "NEW.id" or "OLD.id"
  std::string_view type;           // the table name, never the view name
  const ColumnSource* source = nullptr;
  std::optional<std::string> data;
  std::optional<std::string> metadata;
};

// Appends x with every double quote, respectively every single quote, doubled.
void escape_identifier(std::string& out, std::string_view x);
void escape_string_literal(std::string& out, std::string_view x);
// Appends Q(prefix + name).
void write_quoted_table_name(std::string& out, std::string_view prefix, std::string_view name);
// Appends "INSTEAD OF " type " ON " Q(target) " FOR EACH ROW ".
void write_trigger_event_clause(std::string& out, WriteType type, std::string_view target);

// The row as one JSON object expression over the source's columns (those in `filter` when given;
// REQUIRES: a filter of more than one name is sorted by bytes). Fails beyond 1999 columns.
CoreResult<std::string> json_object_fragment(std::string_view prefix, const ColumnSource& source,
                                             const std::vector<std::string>* filter = nullptr);

// Appends one "INSERT INTO ostrel_crud(...) VALUES (...);\n".
CoreResult<void> write_crud_insert_statement(std::string& out, const CrudStatement& statement);
// Appends the insert-only form, through ostrel_crud_, with no line break after it.
void write_crud_put_statement(std::string& out, std::string_view type, std::string_view row_expression);

// Names derived from a table.
std::string_view view_name(const Table& table);
std::string data_table_name(const Table& table);

std::string create_view_sql(const Table& table);
CoreResult<std::string> delete_trigger_sql(const Table& table);
CoreResult<std::string> insert_trigger_sql(const Table& table);
CoreResult<std::string> update_trigger_sql(const Table& table);
CoreResult<GeneratedView> generated_view(const Table& table);

// Re-creates the views whose texts differ from the tables', creates missing ones and drops
// generated views that no table produces any more. Stops at the first failure; the caller's
// transaction undoes what ran before it.
CoreResult<void> update_generated_views(sqlite3* db, std::span<const Table> tables);

// ostrel_replace_schema's work, inside the caller's transaction: data tables, moved rows, indexes
// and views. Returns the parsed schema for the caller to store.
CoreResult<Schema> replace_schema(sqlite3* db, std::string_view schema_json);

}  // namespace ostrel::core
