// Broken invariants of the extension end the process with a fixed message.
//
// Nothing the extension does may throw through SQLite, and an invariant that no longer holds means
// the connection's engine state can no longer be trusted; so the process stops, with the message on
// standard error.
//
//   if (state.in_sync_operation) fatal("Should ont be syncing already");
#pragma once

#include <string_view>

namespace ostrel::core {

[[noreturn]] void fatal(std::string_view message);

}  // namespace ostrel::core
