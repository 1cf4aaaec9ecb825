/*
 * Turns schema JSON into Schema and RawTable values and checks column types before they are used
 * in SQL. The readers nest: the schema reader calls the table reader, which calls those for
 * columns and indexes, and each returns its value only once its record has been read in full.
 * Table members that are not named fields are held and interpreted as options at the end. Parsing
 * accepts a column type as it stands; check_column_types is a separate pass that must run before
 * types are written unquoted into SQL.
 */
#include "schema/reader.hpp"

#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "schema/table_options.hpp"

namespace ostrel::core {
namespace {

using json::ArrayForm;
using json::Presence;
using json::RecordShape;

// The other record readers follow this pattern: the local enum identifies the fields, kFields ties
// each one to its JSON key, and read_record calls the lambda with the index of the field it has
// met.
json::Result<Column> read_column(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kType };
  static constexpr auto kFields = json::named_fields<Id>({
      {Id::kName, "name"},
      {Id::kType, "type"},
  });
  static constexpr RecordShape kShape{"Column", kFields, ArrayForm::kDefaultsAtEnd};
  Column column;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kName: return in.read(column.name);
      case Id::kType: return in.read(column.type);
    }
    // Each enum value returns from the switch above. A new Id without a case would reach this
    // line, which is undefined behaviour, so the enum, kFields and the switch must change
    // together.
    std::unreachable();
  }));
  return column;
}

json::Result<IndexedColumn> read_indexed_column(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kAscending, kType };
  static constexpr auto kFields =
      json::named_fields<Id>({{Id::kName, "name"}, {Id::kAscending, "ascending"}, {Id::kType, "type"}});
  static constexpr RecordShape kShape{"IndexedColumn", kFields, ArrayForm::kDefaultsAtEnd};
  IndexedColumn column;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kName: return in.read(column.name);
      case Id::kAscending: return in.read(column.ascending);
      case Id::kType: return in.read(column.type);
    }
    std::unreachable();
  }));
  return column;
}

// Replaces the contents of `out`. An item is appended only after it has been read in full, and the
// first failure ends the list; items read before it stay in `out`, but the readers here then
// discard the whole enclosing value.
template <class T, class ReadOne>
json::Status read_records(json::Reader& r, std::vector<T>& out, ReadOne read_one) {
  out.clear();
  return json::read_list(r, [&](json::Reader& in) -> json::Status {
    QUORVEL_TRY_ASSIGN(auto item, read_one(in));
    out.push_back(std::move(item));
    return {};
  });
}

// Names are taken as given; nothing here checks that an indexed column is also declared by the
// table.
json::Result<Index> read_index(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kColumns };
  static constexpr auto kFields = json::named_fields<Id>({{Id::kName, "name"}, {Id::kColumns, "columns"}});
  static constexpr RecordShape kShape{"Index", kFields, ArrayForm::kDefaultsAtEnd};
  Index index;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kName: return in.read(index.name);
      case Id::kColumns: return read_records(in, index.columns, read_indexed_column);
    }
    std::unreachable();
  }));
  return index;
}

json::Result<Table> read_table(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kViewName, kColumns, kIndexes };
  static constexpr auto kFields = json::named_fields<Id>({
      {Id::kName, "name"},
      {Id::kViewName, "view_name", Presence::kOptional},
      {Id::kColumns, "columns"},
      {Id::kIndexes, "indexes", Presence::kOptional},
  });
  static constexpr RecordShape kShape{"Table", kFields, ArrayForm::kNone};
  Table table;
  std::vector<HeldMember> held;
  QUORVEL_TRY(json::read_record(
      r, kShape,
      [&](std::size_t field, json::Reader& in) -> json::Status {
        switch (kFields.id(field)) {
          case Id::kName: return in.read(table.name);
          case Id::kViewName: return in.read(table.view_name);
          case Id::kColumns: return read_records(in, table.columns, read_column);
          case Id::kIndexes: return read_records(in, table.indexes, read_index);
        }
        std::unreachable();
      },
      [&](json::StringToken key, json::Reader& in) { return hold_member(key, in, held); }));
  // Options are interpreted only after the record has ended, since their members may stand before,
  // between or after the named fields. Errors found this late go through r.locate.
  auto options = read_table_options(held);
  if (!options) return std::unexpected<json::Error>(r.locate(std::move(options).error()));
  table.options = std::move(*options);
  return table;
}

}  // namespace

json::Result<Schema> read_schema_json(json::Reader& r) {
  enum class Id : std::uint8_t { kTables, kRawTables };
  static constexpr auto kFields =
      json::named_fields<Id>({{Id::kTables, "tables"}, {Id::kRawTables, "raw_tables", Presence::kOptional}});
  static constexpr RecordShape kShape{"Schema", kFields, ArrayForm::kDefaultsAtEnd};
  Schema schema;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kTables: return read_records(in, schema.tables, read_table);
      case Id::kRawTables: return read_records(in, schema.raw_tables, read_raw_table);
    }
    std::unreachable();
  }));
  return schema;
}

json::Result<Schema> parse_schema(std::string_view text) { return json::read_document(text, read_schema_json); }

// Serves sql_create_raw_table_crud_trigger, which receives a single declaration without a
// surrounding schema.
json::Result<RawTable> parse_raw_table(std::string_view text) { return json::read_document(text, read_raw_table); }

// Accepts a run of letters, digits, underscores and blanks, optionally followed by one
// parenthesised list of numbers that ends the text. "", "TEXT" and "DECIMAL(10, 2)" pass; "TEXT)",
// "A(1)B" and anything with a quote or semicolon do not. Since types go into SQL unquoted,
// widening this set widens what a schema can write into a statement.
bool is_plain_sql_type(std::string_view type) {
  std::size_t i = 0;
  const auto name_char = [](char c) {
    // The cast is required: isalnum is undefined for a negative char, which bytes above 127 may
    // be.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ' ' || c == '\t';
  };
  while (i < type.size() && name_char(type[i])) ++i;
  if (i == type.size()) return true;
  // Passing this test means there are two distinct characters, the opening and the closing one, so
  // the length computed below cannot wrap. For "DECIMAL(10,2)", i is 7 and the size 13, which
  // leaves the 4 characters "10,2".
  if (type[i] != '(' || type.back() != ')') return false;
  // The list: numbers (optionally signed, optionally with a fraction) separated by commas, blanks
  // anywhere between.
  const std::string_view list = type.substr(i + 1, type.size() - i - 2);
  // Alternates between expecting a number and expecting a comma. In "10, -2.5" it turns false
  // after 10, true after the comma and false again after -2.5, so the list is accepted.
  bool want_number = true;
  std::size_t k = 0;
  const auto skip_blanks = [&] {
    while (k < list.size() && (list[k] == ' ' || list[k] == '\t')) ++k;
  };
  skip_blanks();
  while (k < list.size()) {
    if (!want_number) {
      if (list[k] != ',') return false;
      ++k;
      want_number = true;
    } else {
      if (list[k] == '+' || list[k] == '-') ++k;
      const auto digits = [&] {
        const std::size_t start = k;
        while (k < list.size() && std::isdigit(static_cast<unsigned char>(list[k])) != 0) ++k;
        // At least one digit is required each time, so "1.", ".5" and a lone sign are refused, and
        // two signs can never stand together.
        return k > start;
      };
      if (!digits()) return false;
      if (k < list.size() && list[k] == '.') {
        ++k;
        if (!digits()) return false;
      }
      want_number = false;
    }
    skip_blanks();
  }
  // Still wanting a number at the end means an empty list, as in "A()", or a trailing comma, as in
  // "A(10,)". Both are refused.
  return !want_number;
}

// Stops at the first type refused and names its table and column. Raw tables are not visited,
// because their declarations carry no column types.
CoreResult<void> check_column_types(const Schema& schema) {
  const auto refuse = [](const std::string& table, const std::string& column, const std::string& type) {
    return fail(error_invalid_argument("unsupported column type \"" + type + "\" of " + table + "." + column));
  };
  for (const Table& table : schema.tables) {
    for (const Column& column : table.columns) {
      if (!is_plain_sql_type(column.type)) return refuse(table.name, column.name, column.type);
    }
    // An indexed column has a type of its own, read separately from the table column of the same
    // name, so checking the table's columns does not cover it.
    for (const Index& index : table.indexes) {
      for (const IndexedColumn& column : index.columns) {
        if (!is_plain_sql_type(column.type)) return refuse(table.name, column.name, column.type);
      }
    }
  }
  return {};
}

}  // namespace ostrel::core
