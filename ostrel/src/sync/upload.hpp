// The upload pass: hands the queue to the connector until it is empty, retrying after the retry
// delay when anything fails, then makes a write checkpoint from the sync service the local target and
// tells the download side that an upload completed. It never ends with an error; the upload actor
// drops it to stop it, which abandons whatever it waits on (a lease, the connector, the request, the
// retry delay).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "db/state.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/sql.hpp"
#include "ostrel/watch.hpp"
#include "runtime/executor.hpp"

namespace ostrel::client {

inline constexpr std::string_view kUploadTarget = "ostrel::sync::upload";

// The largest signed 64-bit value: the target while local changes are unconfirmed.
inline constexpr std::int64_t kPendingTarget = INT64_MAX;

// A write-checkpoint reply is never read past this, nor a buffer sized from a larger declared length.
inline constexpr std::size_t kMaxWriteCheckpointReply = std::size_t{1} << 20;

// What a pass holds for the actor and gives back when it completes.
struct UploadPassParts {
  std::shared_ptr<BackendConnector> connector;
  TableChangeStream watcher;
};

runtime::Task<UploadPassParts> upload_iteration(UploadPassParts parts, std::shared_ptr<DatabaseState> state);

// "SELECT id FROM ot_crud ORDER BY id LIMIT 1": the first queued id, none for an empty queue.
Result<std::optional<std::int64_t>> read_first_crud_id(sqlite3* db);
// The highest id ot_crud ever gave (its sqlite_sequence row), none without that row.
Result<std::optional<std::int64_t>> read_crud_sequence(sqlite3* db);
// ostrel_control('target_checkpoint_request_id', value) on a connection inside a transaction: with a
// value stores it and gives the previous target; without, gives the stored target and changes
// nothing. A target that is not an integer reads as none.
Result<std::optional<std::int64_t>> update_target_checkpoint(sqlite3* db, std::optional<std::int64_t> value);

}  // namespace ostrel::client
