// Running the page's SQL on a leased connection: one statement, once (ExecuteSql) or once per
// parameter list (ExecuteBatch). Synchronous: each returns when SQLite has finished with the
// statement. Every failure is an OstrelError of the Sqlite kind ("SQLite: " and the failure's text).
#pragma once

#include <sqlite3.h>

#include <cstddef>

#include "bridge/records.hpp"
#include "ostrel/sql.hpp"

namespace bridge {

// REQUIRES: `db` is used by no other thread for the call's length.
ostrel::client::Result<ExecuteSqlResult> execute_sql(const ExecuteSql& request, sqlite3* db);
ostrel::client::Result<ExecuteBatchResult> execute_batch(const ExecuteBatch& request, sqlite3* db);

// The statements the two have compiled and not yet finalized, on every connection: none once every
// call has returned.
std::size_t live_statement_count();

}  // namespace bridge
