// The sync client's hold on the engine's extension: putting it on SQLite's automatic-extension list,
// and refusing a connection whose engine is not a 0.5 release from 0.5.1 on.
//
//   QUORVEL_TRY(load_core_extension());               // before any connection is opened
//   ... open the pool ...
//   QUORVEL_TRY(check_core_extension_version(writer)); // "Invalid version of core extension:
//                                                      //  Expected version ^0.5.1, got 0.4.9"
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "ostrel/sql.hpp"

namespace ostrel::client {

struct CoreVersion {
  std::uint32_t major, minor, patch;
  friend bool operator==(const CoreVersion&, const CoreVersion&) = default;
};

// "0.5.1".
std::string to_string(CoreVersion v);

// The lowest accepted version; everything up to but not including 0.6.0 is accepted as well.
inline constexpr CoreVersion kMinimumCoreVersion{0, 5, 1};

// The first three components of `text`, which "." and "/" both separate (the engine answers
// "0.5.2/" and a build tag). A component is one or more decimal digits, optionally after one "+",
// at most 4294967295. Otherwise InvalidCoreExtensionVersion with the whole text.
Result<CoreVersion> parse_core_version(std::string_view text);

// Asks the connection for "SELECT ostrel_core_version()". A NULL answer is RawSqlite 5000; a
// version outside the accepted range is InvalidCoreExtensionVersion "Expected version ^0.5.1, got
// <version>". Only the one statement is run, and it is finalized in every case.
Status check_core_extension_version(sqlite3* db);

// Puts the engine on SQLite's automatic-extension list; safe to call on every database open (SQLite
// keeps one entry) and from any thread. RawSqlite "Loading Ostrel core extension failed" with
// SQLite's code otherwise.
Status load_core_extension();

}  // namespace ostrel::client
