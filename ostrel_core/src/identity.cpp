// The version query, random UUIDs, the client id and the sync-operation flag.
#include <string>

#include "base/fatal.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "functions.hpp"
#include "sqlite_util.hpp"
#include "state.hpp"

namespace ostrel::core {
namespace {

void result_text(sqlite3_context* ctx, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the text before the call returns; sql_random_uuid passes a
  // temporary string that is gone right afterwards.
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace

std::string random_uuid() {
  unsigned char bytes[16];
  if (auto filled = base::fill_random(bytes); !filled) {
    base::fatal("could not retrieve random bytes for uuid: " + filled.error().message());
  }
  // The masks keep the random low bits and force the high ones: 0xFF becomes 0x4F here and 0xBF in
  // byte 8, so the third group starts with 4 and the fourth with 8, 9, a or b.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

CoreResult<std::string> read_client_id(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(prepare(db, "select value from ot_kv where key = 'client_id'")));
  const int rc = sqlite3_step(stmt.get());
  // Finishing without a row means the key is absent, which has its own error kind; a stored NULL
  // is reported as kResultNull below.
  if (rc == SQLITE_DONE) return fail(CoreError::missing_client_id());
  if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
  auto text = column_text(stmt.get(), 0);
  if (!text) return fail(error_from_result_code(kResultNull));
  // The text is copied because the column's memory belongs to the statement, which ends with this
  // function.
  return std::string(*text);
}

void sql_core_version(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) { result_text(ctx, kCoreVersion); }

void sql_random_uuid(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) { result_text(ctx, random_uuid()); }

void sql_client_id(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) {
  auto id = read_client_id(sqlite3_context_db_handle(ctx));
  if (!id) return report_function_error(ctx, "ostrel_client_id", std::move(id).error());
  result_text(ctx, *id);
}

void sql_in_sync_operation(sqlite3_context* ctx, int /*argc*/, sqlite3_value** /*argv*/) {
  // The pointer is the one given at registration, where the function took its own reference to the
  // state.
  const auto* state = static_cast<const ConnectionState*>(sqlite3_user_data(ctx));
  sqlite3_result_int(ctx, state->in_sync_operation ? 1 : 0);
}

}  // namespace ostrel::core
