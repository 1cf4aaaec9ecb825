// The records the sync client reads from the extension's text results and from the sync service:
// the download status, the write-checkpoint reply, the changed-table list and one queued change. The
// download status and a change's operation are part of the client's public face, so they are
// declared with the status store and the queue (ostrel/status.hpp, ostrel/crud.hpp).
//
// Every reader follows one set of rules: members the client does not know are skipped (the
// extension and the sync service may add members freely), known members are type-checked, a record
// may also be given as an array of all its fields in declared order, and the first violation fails
// the whole read with the JSON layer's message and position. Callers wrap the error with
// json_conversion_error.
//
//   json::Result<DownloadSyncStatus> s = read_download_sync_status(text);
//   if (!s) return std::unexpected(json_conversion_error(s.error()));
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/error.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "ostrel/crud.hpp"
#include "ostrel/status.hpp"

namespace ostrel::client {

struct WriteCheckpointData {
  std::int64_t write_checkpoint = 0;
  friend bool operator==(const WriteCheckpointData&, const WriteCheckpointData&) = default;
};

// The sync service's reply to the write-checkpoint request.
struct WriteCheckpointResponse {
  WriteCheckpointData data;
  friend bool operator==(const WriteCheckpointResponse&, const WriteCheckpointResponse&) = default;
};

// The tables written since the last look, shared so that it can be handed on without copying.
using ChangedTables = std::shared_ptr<const std::unordered_set<std::string>>;

// One queued local change, the data text of an ot_crud row.
struct CrudData {
  UpdateType op = UpdateType::kPut;
  std::string type;  // the application table
  std::string id;
  std::optional<json::Object> data;
  std::optional<std::string> metadata;
  std::optional<json::Object> old;
  friend bool operator==(const CrudData&, const CrudData&) = default;
};

// The text of ostrel_offline_sync_status.
json::Result<DownloadSyncStatus> read_download_sync_status(std::string_view text);
// The same record where it stands inside another document (the UpdateSyncStatus instruction).
json::Result<DownloadSyncStatus> read_download_sync_status_record(json::Reader& reader);

// The reply body as it came; its strings must be UTF-8. The checkpoint is a JSON string holding
// an optional sign and decimal digits, nothing else, within the signed 64-bit range.
json::Result<WriteCheckpointResponse> read_write_checkpoint_response(std::span<const std::uint8_t> body);

// The text of ostrel_update_hooks('get'): an array of strings, a name given twice counting once.
json::Result<ChangedTables> read_changed_tables(std::string_view text);

json::Result<CrudData> read_crud_data(std::string_view text);

}  // namespace ostrel::client
