// The page's SQL stays in its own database: on every connection of the bridge's pools, a statement
// that would open, create or write another file is refused with SQLite's own authorization error.
// OpenDatabase keeps the database itself to ":memory:" or the data folder; this keeps a statement on
// a lease from reaching past it, to any path and through "file:" names with their own VFS and mode.
//
//   QUORVEL_TRY(refuse_other_files(db));  // as the connection opens
//   // "ATTACH '/tmp/x.db' AS x" now fails to prepare: SQLITE_AUTH, "not authorized"
#pragma once

#include <sqlite3.h>

#include "ostrel/sql.hpp"

namespace bridge::internal {

// Installs the rule as the connection's authorizer. ATTACH and DETACH are refused as they are
// prepared. VACUUM INTO is refused as it runs, at the ATTACH of its output file, before that file is
// opened ("authorization denied"). Plain VACUUM keeps working: it builds its copy in a database
// attached under the empty name, SQLite's private temporary database, which names no file; that one
// ATTACH is let through. load_extension() needs nothing here: SQLite refuses it ("not authorized") on
// every connection that has not turned extension loading on, and none of ours does.
// The engine and the sync client use none of these, so their statements pass as before.
// REQUIRES: called before the connection serves statements (an authorizer's installation expires
// the prepared statements of its connection).
ostrel::client::Status refuse_other_files(sqlite3* db);

}  // namespace bridge::internal
