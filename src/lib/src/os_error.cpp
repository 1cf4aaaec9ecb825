#include "os_error.hpp"

#include <cstring>
#include <string>

namespace quorvel::internal {

std::string os_error_description(int error_number) {
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  char buffer[256];
  const char* message = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(message) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace quorvel::internal
