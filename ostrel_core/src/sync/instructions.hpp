// The instructions an ostrel_control call answers with, and their JSON form.
//
// An answer is one compact JSON array; each instruction is an object with one member named after
// its kind, whose value holds the content in declared order:
//   [{"UpdateSyncStatus":{"status":{...}}},
//    {"EstablishSyncStream":{"request":{"buckets":[],"include_checksum":true,"raw_data":true,
//      "binary_data":true,"client_id":"..","parameters":null,
//      "streams":{"include_defaults":true,"subscriptions":[]}}}}]
// An absent checkpoint request, applied request id or app metadata leaves its key out; absent
// parameters are written as null.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sync/control_records.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {

enum class LogSeverity : std::uint8_t { kDebug, kInfo, kWarning };

enum class ColumnValueType : std::uint8_t { kNull, kString, kInteger, kReal };

struct ChangedBucket {
  std::string name;
  BucketProgress progress;
};

struct BucketStateChange {
  std::vector<ChangedBucket> changes;
  bool incremental = false;
};

struct SchemaChange {
  std::string table;
  std::string column;
  ColumnValueType value_type = ColumnValueType::kNull;
};

using DiagnosticsEvent = std::variant<BucketStateChange, SchemaChange>;

struct LogLine {
  LogSeverity severity = LogSeverity::kDebug;
  std::string line;
};
struct UpdateSyncStatus {
  std::shared_ptr<const DownloadSyncStatus> status;  // written as it is when the answer is
};
struct EstablishSyncStream {
  SyncStreamRequest request;
  std::optional<CheckpointRequest> checkpoint_request;
};
struct FetchCredentials {
  bool did_expire = false;
};
struct CloseSyncStream {
  bool hide_disconnect = false;
};
struct DidCompleteSync {
  std::optional<std::int64_t> applied_checkpoint_request_id;
};
struct HandleDiagnostics {
  DiagnosticsEvent event;
};

struct Instruction {
  std::variant<LogLine, UpdateSyncStatus, EstablishSyncStream, FetchCredentials, CloseSyncStream, DidCompleteSync,
               HandleDiagnostics>
      value;
};

// "[" the instructions separated by "," "]".
std::string write_instruction_array(const std::vector<Instruction>& instructions);
void write_sync_stream_request(json::Writer& w, const SyncStreamRequest& request);

}  // namespace ostrel::core
