// The download actor: the one task per database that owns the download side of synchronisation.
// It keeps the options of the last accepted Start, so it can reconnect by itself.
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "db/state.hpp"
#include "ostrel/log.hpp"
#include "sync/coordinator.hpp"

namespace ostrel::client {
namespace {

constexpr std::string_view kDownloadActorTarget = "ostrel::sync::download::actor";

// Reads the engine's offline status into the status store again; failures are only logged.
runtime::Task<void> resolve_offline_status(std::shared_ptr<DatabaseState> state) {
  Result<ConnectionLease> lease = co_await acquire_connection(state, /*write=*/true);
  Status resolved = lease ? state->status.apply_offline_status(lease->connection())
                          : Status(std::unexpected(lease.error()));
  if (!resolved && log_enabled(LogLevel::kWarning)) {
    log(LogLevel::kWarning, kDownloadActorTarget,
        "Could not resolve offline sync state: " + resolved.error().display());
  }
}

}  // namespace

runtime::Task<void> download_actor(std::shared_ptr<DatabaseState> state, runtime::Receiver<DownloadMessage> commands) {
  std::optional<SyncOptions> stored_options;
  for (;;) {
    std::optional<DownloadMessage> message = co_await commands.receive();
    if (!message) co_return;  // the coordinator has gone
    if (auto* start = std::get_if<StartDownload>(&message->command)) {
      stored_options = std::move(start->options);
    } else if (std::holds_alternative<ResolveOfflineState>(message->command)) {
      co_await resolve_offline_status(state);
    }
    // Stop, UpdateSubscriptions (every start reads the registry afresh) and CompletedUpload need
    // nothing while no iteration runs.
    message->ack.complete();
  }
}

}  // namespace ostrel::client
