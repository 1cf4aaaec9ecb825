// Debug text forms of the records the client reads: the record's name, then its fields in declared
// order ("FetchCredentials { did_expire: true }"). They serve trace lines only; no reader or writer
// depends on them.
#pragma once

#include <string>

#include "sync/instructions.hpp"
#include "sync/records.hpp"

namespace ostrel::client {

std::string debug_string(const Timestamp& value);
std::string debug_string(const ProgressCounters& value);
std::string debug_string(const ActiveStreamSubscription& value);
std::string debug_string(const DownloadSyncStatus& value);
std::string debug_string(const WriteCheckpointData& value);
std::string debug_string(const WriteCheckpointResponse& value);
std::string debug_string(UpdateType value);
std::string debug_string(const CrudData& value);
std::string debug_string(LogSeverity value);
std::string debug_string(const Instruction& value);

}  // namespace ostrel::client
