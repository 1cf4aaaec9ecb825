// The engine's SQLite extension, compiled into the program.
//
// Nothing happens until the extension is put on SQLite's automatic-extension list; from then on
// every connection the process opens gets the engine's SQL functions and virtual tables, with one
// engine state per connection that goes away when the connection closes (with sqlite3_close).
//
//   if (ostrel::core::register_core_extension() != SQLITE_OK) ...;   // once per process
//   sqlite3_open_v2(path, &db, flags, nullptr);                     // extension loaded
//   sqlite3_exec(db, "BEGIN; SELECT ostrel_init(); COMMIT;", ...);
#pragma once

#include <sqlite3.h>

namespace ostrel::core {

// Adds core_extension_init to SQLite's automatic-extension list and returns SQLite's result code
// (an entry point already on the list is not added twice).
int register_core_extension();

// The entry point SQLite calls for each new connection. On failure it writes "Could not
// initialize Ostrel: " and the error's text into *error_message and returns the error's code.
int core_extension_init(sqlite3* db, char** error_message, const sqlite3_api_routines* api);

// The SQLite API routines handed to the last call of the entry point (the extension itself calls
// SQLite directly).
const sqlite3_api_routines* api_routines();

}  // namespace ostrel::core
