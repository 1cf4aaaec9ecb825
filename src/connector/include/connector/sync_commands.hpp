// The bodies of `ostrel_connect`, `ostrel_disconnect` and `ostrel_update_token`, over the bridge's
// state (to resolve a database handle), the connector registry and the sync client.
//
// Built once by start-up after the plugins' set-up has made the bridge's state, and handed to the
// dispatcher as `TillApp::sync`.
//
//   app.sync = connector::make_sync_commands(handle.state<bridge::Ostrel>(),
//                                            handle.state<quorvel::ConnectorRegistry>());
#pragma once

#include <memory>

#include "quorvel/connector_registry.hpp"
#include "quorvel/sync_commands.hpp"

namespace bridge {
class Ostrel;
}

namespace quorvel::connector {

// Both referents outlive the commands (they are the application's managed state).
std::shared_ptr<SyncCommands> make_sync_commands(const bridge::Ostrel& bridge_state, ConnectorRegistry& registry);

}  // namespace quorvel::connector
