// Names of SQLite's result codes as the error texts of the engine and of the sync client show them:
// the documented constant without its "SQLITE_" prefix, primary and extended codes alike
// ("BUSY", "CONSTRAINT_UNIQUE"). SQLite's own sqlite3_errstr gives prose, not these names.
//
//   sqlite_codes::result_code_name(SQLITE_IOERR_SHORT_READ)   // "IOERR_SHORT_READ"
//   sqlite_codes::result_code_name(sqlite_codes::kResultNull)  // "NULL"
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace sqlite_codes {

// The code that the engine and the client use, beside SQLite's own, when a statement returned NULL
// or no row where a value was required. SQLite defines no such code; its name is "NULL".
inline constexpr int kResultNull = 5000;

// The name of a code that SQLite defines (primary or extended), or of kResultNull; nullopt for any
// other number.
std::optional<std::string_view> result_code_name(int code);

// Every code result_code_name knows, kResultNull excepted, in SQLite's own order.
std::span<const std::pair<int, std::string_view>> known_result_codes();

}  // namespace sqlite_codes
