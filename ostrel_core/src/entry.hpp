// What of the entry point the tests reach directly.
#pragma once

#include "error.hpp"

namespace ostrel::core {

// The engine needs SQLite 3.44.0 (3044000) or later; an older library fails with SqliteTooOld.
CoreResult<void> check_sqlite_version(int version_number, const char* version_text);

}  // namespace ostrel::core
