// Repairs of data written by older builds.
#pragma once

#include <sqlite3.h>

#include "error.hpp"

namespace ostrel::core {

// Marks in ot_updated_rows every row of a synced data table that no stored operation backs, so that
// the next application of downloaded data re-evaluates it.
CoreResult<void> fix_orphan_rows(sqlite3* db);

}  // namespace ostrel::core
