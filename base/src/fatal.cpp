#include "base/fatal.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/stderr_line.hpp"

namespace base {

void fatal(std::string_view message, FatalEnd end) noexcept {
  // What the program wrote before stays in front of the message, and is not lost with the buffers
  // that neither ending flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  write_stderr_line(message);
  if (end == FatalEnd::kExit101) std::_Exit(kFatalExitStatus);
  std::abort();
}

}  // namespace base
