// The application's schema document as records: tables with their columns, indexes and options,
// and raw tables, which the application creates and owns itself.
//
// The records hold what the document says, with nothing checked beyond its shape; readers are in
// schema/reader.hpp. A column's type is free text that the generated SQL uses as a cast target.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ostrel::core {

struct Column {
  std::string name;
  std::string type;

  friend bool operator==(const Column&, const Column&) = default;
};

struct IndexedColumn {
  std::string name;
  bool ascending = true;
  std::string type;

  friend bool operator==(const IndexedColumn&, const IndexedColumn&) = default;
};

struct Index {
  std::string name;
  std::vector<IndexedColumn> columns;

  friend bool operator==(const Index&, const Index&) = default;
};

// A 32-bit set of a table's boolean options; bits not named here are always clear.
struct TableOptionFlags {
  static constexpr std::uint32_t kLocalOnly = 1;
  static constexpr std::uint32_t kInsertOnly = 2;
  static constexpr std::uint32_t kIncludeMetadata = 4;
  static constexpr std::uint32_t kIncludeOldOnlyWhenChanged = 8;
  static constexpr std::uint32_t kIgnoreEmptyUpdate = 16;

  std::uint32_t bits = 0;

  bool has(std::uint32_t flag) const { return (bits & flag) != 0; }
  void set(std::uint32_t flag, bool on) { bits = on ? (bits | flag) : (bits & ~flag); }

  friend bool operator==(const TableOptionFlags&, const TableOptionFlags&) = default;
};

// Which previous values a change records: all columns, or the named ones (sorted by bytes;
// repeated names stay).
struct IncludeOld {
  bool all = false;
  std::vector<std::string> columns;  // when !all

  friend bool operator==(const IncludeOld&, const IncludeOld&) = default;
};

struct TableOptions {
  std::optional<IncludeOld> include_old;
  TableOptionFlags flags;

  friend bool operator==(const TableOptions&, const TableOptions&) = default;
};

struct Table {
  std::string name;
  std::optional<std::string> view_name;
  std::vector<Column> columns;
  std::vector<Index> indexes;
  TableOptions options;

  friend bool operator==(const Table&, const Table&) = default;
};

struct PendingStatementParam {
  enum class Kind : std::uint8_t { kId, kColumn, kRest };

  Kind kind = Kind::kId;
  std::string column;  // kColumn: the column's name

  friend bool operator==(const PendingStatementParam&, const PendingStatementParam&) = default;
};

// Where the members of a row that no parameter names go, for a statement with Rest parameters.
struct RestColumns {
  std::set<std::string> named_columns;      // every Column's name, and "id" for every Id
  std::vector<std::size_t> rest_positions;  // zero-based positions of the Rest parameters

  friend bool operator==(const RestColumns&, const RestColumns&) = default;
};

struct PendingStatement {
  std::string sql;
  std::vector<PendingStatementParam> params;
  std::optional<RestColumns> rest;  // present only when some parameter is Rest

  friend bool operator==(const PendingStatement&, const PendingStatement&) = default;
};

struct RawTableSchema {
  std::optional<std::string> table_name;
  std::optional<std::vector<std::string>> synced_columns;  // sorted by bytes
  TableOptions options;

  friend bool operator==(const RawTableSchema&, const RawTableSchema&) = default;
};

struct RawTable {
  std::string name;
  // Shared: the raw-table statement cache may hold the same statement.
  std::shared_ptr<const PendingStatement> put;
  std::shared_ptr<const PendingStatement> del;
  std::optional<std::string> clear;
  RawTableSchema schema;
};

struct Schema {
  std::vector<Table> tables;
  std::vector<RawTable> raw_tables;
};

}  // namespace ostrel::core
