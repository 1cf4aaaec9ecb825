// The one form in which a failed system call reaches the page: the system's message and its
// number, "Connection refused (os error 111)".
#pragma once

#include <string>

namespace quorvel::internal {

std::string os_error_description(int error_number);

}  // namespace quorvel::internal
