// What the application supplies to the sync client: credentials for the sync service and the
// upload of queued local changes, behind one interface.
//
// A connector is shared by the download and upload actors and the application's own registry, and
// its two operations may run at the same time on different runtime threads. Either task may be
// abandoned at any await (an iteration ends, the upload actor stops); the connector must leave the
// upload queue consistent when that happens, and nothing retries or resumes an abandoned call.
//
//   class StoreConnector final : public ostrel::client::BackendConnector { ... };
//   co_await connect(database, SyncOptions(std::chrono::seconds(5), connector, /*include_defaults=*/true));
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"

namespace ostrel::client {

// `endpoint` is the sync service's base URL: the client resolves its own relative paths against it,
// so a path that does not end in "/" loses its last segment. `token` goes out as "Token " + token.
// Neither is kept beyond the request made with them.
struct SyncCredentials {
  SyncCredentials() = default;
  SyncCredentials(std::string endpoint_url, std::string bearer)
      : endpoint(std::move(endpoint_url)), token(std::move(bearer)) {}
  std::string endpoint;
  std::string token;
  friend bool operator==(const SyncCredentials&, const SyncCredentials&) = default;
};

class BackendConnector {
 public:
  virtual ~BackendConnector() = default;
  // Asked afresh for every sync stream and every write checkpoint; nothing is cached.
  virtual runtime::Task<Result<SyncCredentials>> fetch_sync_credentials() = 0;
  // Uploads what the queue holds and completes the CRUD transactions it delivered. Success without
  // completing them counts as a failed attempt.
  virtual runtime::Task<Status> upload_data() = 0;
};

// How long the upload pass waits for one call of the connector's upload_data, or for one write
// checkpoint, before it gives up on it (cancelling it, and with it its request) and tries again after
// the retry delay. Uploads go one transaction at a time: a request that never gets its head, or
// whose body stops midway, would otherwise hold every later sale back for as long as the server
// keeps the connection open, which TCP keep-alive does not end while the server's side lives.
// What complete() waits for the writer is not counted, nor the write checkpoint's leases: a download
// apply can hold the writer for longer, and giving up on a call whose posts have succeeded would
// post them again.
inline constexpr std::chrono::seconds kUploadTimeLimit{15};

// What a connect hands the sync client.
struct SyncOptions {
  SyncOptions() = default;
  SyncOptions(std::chrono::nanoseconds delay, std::shared_ptr<BackendConnector> backend, bool defaults)
      : retry_delay(delay), connector(std::move(backend)), include_defaults(defaults) {}
  std::chrono::nanoseconds retry_delay{};
  std::shared_ptr<BackendConnector> connector;
  bool include_defaults = true;
  std::chrono::nanoseconds upload_time_limit{kUploadTimeLimit};
};

}  // namespace ostrel::client
