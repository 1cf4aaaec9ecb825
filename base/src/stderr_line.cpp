#include "base/stderr_line.hpp"

#include <sys/uio.h>
#include <unistd.h>

namespace base {

void write_stderr_line(std::string_view text) noexcept {
  char line_feed = '\n';
  // Two pieces, one call: no copy of the text is made, so a line can be written where allocating
  // would be unsafe (a fatal error on the way out).
  iovec pieces[2] = {{const_cast<char*>(text.data()), text.size()}, {&line_feed, 1}};
  [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, pieces, 2);
}

}  // namespace base
