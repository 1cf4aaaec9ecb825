// The one form in which a failed system call reaches the page: the system's message and its
// number, "Connection refused (os error 111)".
#ifndef QUORVEL_LIB_SRC_OS_ERROR_H_
#define QUORVEL_LIB_SRC_OS_ERROR_H_

#include <string>

namespace quorvel::internal {

std::string os_error_description(int error_number);

}  // namespace quorvel::internal

#endif  // QUORVEL_LIB_SRC_OS_ERROR_H_
