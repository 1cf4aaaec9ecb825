// Test parameters are printed into test names, which ctest lists; keep those names printable.
#pragma once

#include "url_test/printable.hpp"

namespace shell_test {

using url_test::printable;

}  // namespace shell_test
