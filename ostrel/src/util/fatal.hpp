// Broken invariants of the sync client end the program with a fixed message on stderr: they cannot
// be reached through the public operations, and carrying on would corrupt a database or hang a caller.
#pragma once

#include <string>
#include <string_view>

#include "base/fatal.hpp"

namespace ostrel::client {

// "fatal: " and the message, then SIGABRT.
[[noreturn]] inline void fatal(std::string_view message) noexcept { base::fatal("fatal: " + std::string(message)); }

}  // namespace ostrel::client
