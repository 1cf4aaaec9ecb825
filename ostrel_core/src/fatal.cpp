/*
 * Writes the message and a newline to standard error, then aborts the process.
 */
#include "fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace ostrel::core {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrel::core
