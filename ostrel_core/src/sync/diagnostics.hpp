// Download diagnostics for a client that starts its iteration with diagnostics: HandleDiagnostics
// instructions telling how the buckets' progress moves and which columns, with which kinds of
// value, the downloaded rows carry.
//
//   ObservedSchema seen;
//   report_data_line_diagnostics(seen, line, status.downloading, cell.instructions);
//   // {"HandleDiagnostics":{"SchemaChange":{"table":"orders","column":"total","value_type":"Real"}}}
//
// Nothing here fails: a row whose data cannot be read as a JSON object is reported as far as it
// could be read, and the line goes on as if diagnostics had not been asked for.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sync/instructions.hpp"
#include "sync/line_records.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {

using DownloadProgress = std::optional<std::map<std::string, BucketProgress>>;

// Row type -> column -> the kind last reported (never kNull). Lives as long as the iteration.
using ObservedSchema = std::map<std::string, std::map<std::string, ColumnValueType, std::less<>>, std::less<>>;

// A non-incremental BucketStateChange with every bucket of the progress (none: an empty list).
void report_bucket_states(const DownloadProgress& progress, std::vector<Instruction>& out);

// After a data line was stored and counted: an incremental BucketStateChange for its bucket when
// the progress lists it, then a SchemaChange for every new column and every change of a column's
// kind (a column once seen as text stays text).
void report_data_line_diagnostics(ObservedSchema& schema, const DataLine& line, const DownloadProgress& progress,
                                  std::vector<Instruction>& out);

}  // namespace ostrel::core
