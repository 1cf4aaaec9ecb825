#include "other_files.hpp"

#include <cstdint>
#include <expected>

#include "ostrel/error.hpp"

namespace bridge::internal {
namespace {

// `file` is the ATTACH's file name when the statement spells it as a literal, and null when it comes
// from a parameter or an expression: a name that cannot be known here is refused with the others.
int authorize(void* /*unused*/, int action, const char* file, const char* /*unused*/, const char* /*unused*/,
              const char* /*unused*/) {
  switch (action) {
    case SQLITE_ATTACH: return file != nullptr && file[0] == '\0' ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH: return SQLITE_DENY;
    default: return SQLITE_OK;
  }
}

}  // namespace

ostrel::client::Status refuse_other_files(sqlite3* db) {
  if (const int rc = sqlite3_set_authorizer(db, authorize, nullptr); rc != SQLITE_OK) {
    return std::unexpected(ostrel::client::ostrel_error_from_kind(
        ostrel::client::RawSqlite{static_cast<std::uint16_t>(rc), "Setting the authorizer"}));
  }
  return {};
}

}  // namespace bridge::internal
