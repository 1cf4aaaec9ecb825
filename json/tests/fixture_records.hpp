// Small record readers built on the JSON layer the way the system's own readers are: a schema
// with tables, columns and options held until the table ends; a sync-line-like enum; an enum of
// statement parameters; a client record whose array form needs every field. The tests read
// documents through them to check the texts and positions that the layer produces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace fixture {

struct Column {
  std::string name;
  std::string type;
};

struct IndexedColumn {
  std::string name;
  bool ascending = false;
  std::string type;
};

struct Table {
  std::string name;
  std::optional<std::string> view_name;
  std::vector<Column> columns;
  bool include_old_all = false;
  std::optional<std::vector<std::string>> include_old;
  std::uint32_t flags = 0;  // 1 local_only, 2 insert_only
};

struct Schema {
  std::vector<Table> tables;
  std::vector<json::Value> raw_tables;
};

enum class OpType { kClear, kMove, kPut, kRemove };

struct OplogEntry {
  std::int64_t op_id = 0;
  OpType op = OpType::kClear;
  std::optional<std::string> data;
};

struct Bucket {
  std::string bucket;
  std::uint32_t checksum = 0;
  std::optional<std::int64_t> count;
};

struct Checkpoint {
  std::int64_t last_op_id = 0;
  std::optional<std::int64_t> write_checkpoint;
  std::vector<Bucket> buckets;
  std::vector<json::Value> streams;
};

enum class LineKind { kCheckpoint, kCheckpointComplete, kTokenExpiresIn, kData, kUnknown };

struct Line {
  LineKind kind = LineKind::kUnknown;
  Checkpoint checkpoint;
  std::int32_t token_expires_in = 0;
  std::string data_bucket;
  std::vector<OplogEntry> data;
};

struct Param {
  enum class Kind { kId, kColumn, kRest } kind = Kind::kId;
  std::string column;
};

struct ProgressCounters {
  std::int64_t total = 0;
  std::int64_t downloaded = 0;
};

json::Result<Column> read_column(json::Reader& r);
json::Result<IndexedColumn> read_indexed_column(json::Reader& r);
json::Result<Table> read_table(json::Reader& r);
json::Result<Schema> read_schema(json::Reader& r);
json::Result<OpType> read_op_type(json::Reader& r);
json::Result<OplogEntry> read_oplog_entry(json::Reader& r);
json::Result<Line> read_line(json::Reader& r);
json::Result<Param> read_param(json::Reader& r);
json::Result<ProgressCounters> read_counters(json::Reader& r);

}  // namespace fixture
