// The shared record behind a StoreConnector: what never changes, and the token behind its lock.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "connector/store_connector.hpp"
#include "http/client.hpp"
#include "ostrel/database.hpp"
#include "ostrel/sql.hpp"

namespace quorvel::connector {

struct StoreConnectorState {
  StoreConnectorState(ConnectorSettings settings, const ostrel::client::SyncDatabase& database, http::Client client);

  // The database's state, as the CRUD operations take it (without its actors' coordinator, which an
  // upload has no use for), or an error when the database has been let go of everywhere else.
  ostrel::client::Result<ostrel::client::SyncDatabase> database() const;

  const std::string api_base_url;
  const std::string ostrel_url;
  // Held weakly: the registry keeps this record for the life of the process and the actors keep it
  // while connected, and a strong hold would keep the database's pool (and, through the coordinator,
  // its actors, which hold this record) alive for ever. While an actor calls the connector it holds
  // the database's state itself, so the lock succeeds.
  const std::weak_ptr<ostrel::client::DatabaseState> database_state;
  const http::Client http;
  const std::optional<std::int64_t> store_id;

  mutable std::mutex token_lock;
  std::string token;  // guarded by token_lock
};

}  // namespace quorvel::connector
