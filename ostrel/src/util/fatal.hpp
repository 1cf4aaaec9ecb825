// Broken invariants of the sync client end the program with a fixed message on stderr: they cannot
// be reached through the public operations, and carrying on would corrupt a database or hang a caller.
#pragma once
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace ostrel::client {

[[noreturn]] inline void fatal(std::string_view message) noexcept {
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel::client
