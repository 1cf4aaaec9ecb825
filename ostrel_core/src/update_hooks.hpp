// Collecting the names of changed tables: the update, commit and rollback hooks, the SQL function
// ostrel_update_hooks ('install' | 'get'), and the close table ostrel_internal_close whose
// disconnection tears a connection's engine state down while the connection closes.
//
// The sync client installs the hooks once on its writer and asks 'get' whenever it releases the
// writer:
//   SELECT ostrel_update_hooks('install');
//   ... BEGIN; INSERT ...; COMMIT; ...
//   SELECT ostrel_update_hooks('get');   -- '["ot_crud","ot_data__orders"]'
#pragma once

#include <sqlite3.h>

#include "state.hpp"

namespace ostrel::core {

// Registers ostrel_update_hooks (its context holds a reference to `state`).
int register_update_hooks_function(sqlite3* db, ConnectionState* state);
// Registers the eponymous close table (its client data holds a reference to `state`).
int register_internal_close_module(sqlite3* db, ConnectionState* state);

// Removes the extension's hooks when they are installed; otherwise does nothing.
void uninstall_update_hooks(sqlite3* db, ConnectionState& state);

}  // namespace ostrel::core
