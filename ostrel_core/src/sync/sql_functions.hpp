// The sync engine's SQL functions: ostrel_control(operation, payload), through which the sync
// client drives every synchronisation, and ostrel_offline_sync_status(), the status the engine
// tables hold. Both take the ConnectionState as user data.
#pragma once

#include <sqlite3.h>

namespace ostrel::core {

void sql_control(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_offline_sync_status(sqlite3_context* ctx, int argc, sqlite3_value** argv);

}  // namespace ostrel::core
