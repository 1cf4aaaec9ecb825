// The engine tables' layout versions and the runner that moves a database between them.
//
// The version of a database is the largest id in ot_migration. Up steps run their fixed SQL; each
// version (from 2) stores the statements that undo it, and a down run replays those, newest first.
//
//   BEGIN; SELECT ostrel_init(); COMMIT;          -- any database to version 14
//   BEGIN; SELECT ostrel_test_migration(12); ...  -- down to 12 (tests only)
#pragma once

#include <sqlite3.h>

#include <cstdint>

#include "error.hpp"

namespace ostrel::core {

inline constexpr std::int32_t kLatestVersion = 14;

// Brings the engine tables to version `target`, down and then up. Runs inside the caller's
// transaction; a failure leaves the rollback to the caller.
CoreResult<void> migrate_to(sqlite3* db, std::int32_t target);

// Runs up step `step` (1 to 14). `version_before` is the version the up path started from.
CoreResult<void> run_up_step(sqlite3* db, int step, int version_before);

}  // namespace ostrel::core
