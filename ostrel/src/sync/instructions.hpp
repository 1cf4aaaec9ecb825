// The instructions the extension answers every ostrel_control call with, as one JSON array that
// the sync iteration carries out in order.
//
//   json::Result<std::vector<Instruction>> list = read_instructions(text);
//   if (!list) return std::unexpected(json_conversion_error(list.error()));
//   for (const Instruction& i : *list) std::visit(handler, i);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "sync/records.hpp"

namespace ostrel::client {

enum class LogSeverity : std::uint8_t { kDebug, kInfo, kWarning };

struct LogLine {
  LogSeverity severity = LogSeverity::kDebug;
  std::string line;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
struct UpdateSyncStatus {
  DownloadSyncStatus status;
  friend bool operator==(const UpdateSyncStatus&, const UpdateSyncStatus&) = default;
};
struct EstablishSyncStream {
  // The body of the streaming request, exactly as the extension wrote it; never parsed here.
  std::string request;
  friend bool operator==(const EstablishSyncStream&, const EstablishSyncStream&) = default;
};
struct FetchCredentials {
  bool did_expire = false;
  friend bool operator==(const FetchCredentials&, const FetchCredentials&) = default;
};
struct CloseSyncStream {
  bool hide_disconnect = false;
  friend bool operator==(const CloseSyncStream&, const CloseSyncStream&) = default;
};
struct FlushFileSystem {
  friend bool operator==(const FlushFileSystem&, const FlushFileSystem&) = default;
};
struct DidCompleteSync {
  friend bool operator==(const DidCompleteSync&, const DidCompleteSync&) = default;
};

// In the declared order, which an unknown-variant message lists.
using Instruction = std::variant<LogLine, UpdateSyncStatus, EstablishSyncStream, FetchCredentials, CloseSyncStream,
                                 FlushFileSystem, DidCompleteSync>;

// The whole list or the first failure; one bad element fails it all. HandleDiagnostics is not
// known: the client never asks the extension for diagnostics.
json::Result<std::vector<Instruction>> read_instructions(std::string_view text);

}  // namespace ostrel::client
