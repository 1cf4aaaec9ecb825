// The upload queue's two insert-only virtual tables.
//
// Generated-view and raw-table triggers record each local change by inserting into one of them:
//   INSERT INTO ostrel_crud(op, id, type, data, old_values, metadata, options) VALUES (...);
//   INSERT INTO ostrel_crud_(data, options) VALUES ('{"op":"PUT","type":"t","id":"1","data":{}}', 0);
// and each insert becomes one row of ot_crud under the transaction id taken from ot_tx when the
// transaction first writes the table. Nothing is recorded while the sync engine applies downloaded
// rows (the connection's in_sync_operation flag).
#pragma once

#include <sqlite3.h>

#include "state.hpp"

namespace ostrel::core {

// Registers the module under `name` ("ostrel_crud" or "ostrel_crud_"); its client data holds a
// reference to `state`.
int register_crud_module(sqlite3* db, const char* name, ConnectionState* state);

}  // namespace ostrel::core
