/*
 * Creates the state that copies of an Ostrel share, and resolves a page's handle to the database
 * behind it.
 */
#include <memory>
#include <type_traits>
#include <variant>

#include "base/try.hpp"
#include "bridge/bridge.hpp"
#include "state.hpp"

namespace bridge {

Ostrel::Ostrel() : impl_(std::make_shared<internal::OstrelState>()) {}

BridgeResult<ostrel::client::SyncDatabase> database_by_handle(const Ostrel& state, HandleId id) {
  QUORVEL_TRY_ASSIGN(internal::HandleTarget found, state.impl().registry.lookup_handle(id));
  const auto* entry = std::get_if<std::shared_ptr<internal::DatabaseEntry>>(&found.target);
  // The handle exists but holds something else; an unknown handle has already returned its own
  // error.
  if (entry == nullptr) return std::unexpected(BridgeError{WrongHandleType{}});
  return (*entry)->database;
}

}  // namespace bridge
