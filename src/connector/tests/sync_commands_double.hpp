// A test double of the store connector, for the command tests that need no back end: it keeps what
// ostrel_connect gave it so that a test can read the settings back, and its connector answers
// every call with a failure (the sync client then waits its retry delay), so nothing leaves the
// machine. Linked only into the double's own test target, in place of the connector's sources.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

#include "connector/store_connector.hpp"

namespace quorvel::connector {

struct StoreConnectorState {
  ConnectorSettings settings;  // the token in here is the one given at creation
  // Which database it was given, by identity only: holding the database would keep its actors
  // running for as long as the registry lives.
  const void* database = nullptr;
  mutable std::mutex token_lock;
  std::string token;
};

namespace testing {
// How many states the double has made in this process.
std::size_t states_made();
}  // namespace testing

}  // namespace quorvel::connector
