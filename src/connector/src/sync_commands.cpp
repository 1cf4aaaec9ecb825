// The synchronisation commands over the bridge's handles, the connector registry and the sync client.
//
// ostrel_connect checks everything it can before it creates anything, so that a refused call leaves
// the registry as it was: the handle first (the bridge's texts come before ours), then the two URLs.
// The sync client's connect replies once both actors have taken their start command; whether the
// back end and the sync service answer shows in the sync status, not here.
#include "connector/sync_commands.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>

#include "base/try.hpp"
#include "bridge/bridge.hpp"
#include "connector/store_connector.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/database.hpp"
#include "sync_url.hpp"

namespace quorvel::connector {
namespace {

using Outcome = std::expected<void, std::string>;

constexpr std::chrono::seconds kRetryDelay{5};

class StoreSyncCommands final : public SyncCommands {
 public:
  StoreSyncCommands(const bridge::Ostrel& bridge_state, ConnectorRegistry& registry)
      : bridge_(bridge_state), registry_(registry) {}

  runtime::Task<Outcome> ostrel_connect(OstrelConnectArgs args) override {
    QUORVEL_CO_TRY_ASSIGN(ostrel::client::SyncDatabase database, resolve(args.native_handle));
    QUORVEL_CO_TRY(check_sync_url("apiBaseUrl", args.api_base_url));
    QUORVEL_CO_TRY(check_sync_url("ostrelUrl", args.ostrel_url));

    ConnectorSettings settings{std::move(args.api_base_url), std::move(args.ostrel_url), std::move(args.payload_token),
                               args.store_id};
    QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<StoreConnectorState> state,
                          make_connector_state(std::move(settings), database));
    registry_.insert(args.native_handle, state);

    ostrel::client::SyncOptions options(kRetryDelay, make_store_connector(std::move(state)),
                                        /*defaults=*/true);
    runtime::Task<void> connecting = ostrel::client::connect(std::move(database), std::move(options));
    co_await std::move(connecting);
    co_return Outcome();
  }

  runtime::Task<Outcome> ostrel_disconnect(std::uint64_t native_handle) override {
    QUORVEL_CO_TRY_ASSIGN(ostrel::client::SyncDatabase database, resolve(native_handle));
    // The registry keeps the handle's connector: a later ostrel_update_token still reaches it.
    runtime::Task<void> disconnecting = ostrel::client::disconnect(std::move(database));
    co_await std::move(disconnecting);
    co_return Outcome();
  }

  Outcome ostrel_update_token(std::uint64_t native_handle, std::string payload_token) override {
    const bool found = registry_.with_entry(
        native_handle, [&](StoreConnectorState& state) { set_token(state, std::move(payload_token)); });
    if (!found) return std::unexpected("no connector registered for handle " + std::to_string(native_handle));
    return {};
  }

 private:
  std::expected<ostrel::client::SyncDatabase, std::string> resolve(std::uint64_t native_handle) const {
    auto database = bridge::database_by_handle(bridge_, native_handle);
    if (!database) return std::unexpected(database.error().display());
    return std::move(*database);
  }

  const bridge::Ostrel bridge_;  // a copy shares the one state
  ConnectorRegistry& registry_;
};

}  // namespace

std::shared_ptr<SyncCommands> make_sync_commands(const bridge::Ostrel& bridge_state, ConnectorRegistry& registry) {
  return std::make_shared<StoreSyncCommands>(bridge_state, registry);
}

}  // namespace quorvel::connector
