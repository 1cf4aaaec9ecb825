#include "shell/fatal.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shell {

void fatal(std::string_view message) {
  std::string line(message);
  line.push_back('\n');
  // One write, so that the line is not interleaved with another thread's output.
  std::fflush(stdout);
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(kFatalExitStatus);
}

}  // namespace shell
