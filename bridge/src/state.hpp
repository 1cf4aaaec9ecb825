// What the managed state Ostrel holds.
#pragma once

#include "bridge/bridge.hpp"
#include "open.hpp"
#include "registry.hpp"

namespace bridge::internal {

struct OstrelState {
  HandleRegistry registry;
  OpenDatabases databases;
};

}  // namespace bridge::internal
