// The till's back-end connector: credentials for the sync service and the upload of the local change
// queue to the store back end, for one page database.
//
// The state is shared by the connector registry (so that a new back-end token reaches it) and by the
// sync client's options of the current connect; it is never copied.
//
//   QUORVEL_TRY_ASSIGN(auto state, connector::make_connector_state(std::move(settings), database));
//   registry.insert(handle, state);
//   co_await ostrel::client::connect(database, ostrel::client::SyncOptions(
//       std::chrono::seconds(5), connector::make_store_connector(state), /*include_defaults=*/true));
//   registry.with_entry(handle, [&](auto& s) { connector::set_token(s, new_token); });
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/connector.hpp"
#include "ostrel/database.hpp"

namespace quorvel::connector {

struct ConnectorSettings {
  std::string api_base_url;  // kept exactly as given
  std::string ostrel_url;    // the sync service's endpoint, kept exactly as given
  std::string token;         // the user's back-end token
  std::optional<std::int64_t> store_id;
};

// Defined in the connector's sources; the registry holds it by pointer only.
struct StoreConnectorState;

// Builds the state with an HTTP client of its own (the client's default options). Fails, with the
// HTTP client's text, only when that client cannot be created.
std::expected<std::shared_ptr<StoreConnectorState>, std::string> make_connector_state(
    ConnectorSettings settings, ostrel::client::SyncDatabase database);

// Each takes the token's own lock for the copy or the replacement only.
std::string current_token(const StoreConnectorState& state);
void set_token(StoreConnectorState& state, std::string token);

// The sync client's connector over `state` (sharing it).
std::shared_ptr<ostrel::client::BackendConnector> make_store_connector(std::shared_ptr<StoreConnectorState> state);

}  // namespace quorvel::connector
