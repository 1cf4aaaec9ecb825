// The entry point and its registration table.
#include "ostrel_core/extension.hpp"

#include <cstring>
#include <iterator>

#include "crud_vtab.hpp"
#include "entry.hpp"
#include "error.hpp"
#include "functions.hpp"
#include "state.hpp"
#include "sync/sql_functions.hpp"
#include "update_hooks.hpp"

namespace ostrel::core {
namespace {

// Kept for whoever needs SQLite through the routine table; each call overwrites it.
const sqlite3_api_routines* g_api_routines = nullptr;

using SqlFunction = void (*)(sqlite3_context*, int, sqlite3_value**);

enum class Kind { kFunction, kStateFunction, kUpdateHooks, kCloseModule, kCrudModule };

struct Registration {
  const char* name;
  int arguments;
  int flags;
  Kind kind;
  SqlFunction body;  // functions
};

constexpr int U = SQLITE_UTF8;
constexpr int D = SQLITE_DETERMINISTIC;
constexpr int X = SQLITE_DIRECTONLY;
constexpr int S = SQLITE_SUBTYPE;
constexpr int R = SQLITE_RESULT_SUBTYPE;

// In registration order. A function whose body is nullptr belongs to a module this build does not
// have yet and is not registered; the order of the others is unchanged by that.
constexpr Registration kRegistrations[] = {
    {"ostrel_core_version", 0, U, Kind::kFunction, sql_core_version},
    {"gen_random_uuid", 0, U, Kind::kFunction, sql_random_uuid},
    {"uuid", 0, U, Kind::kFunction, sql_random_uuid},
    {"ostrel_diff", 2, U | D | R, Kind::kFunction, sql_diff},
    {"ostrel_remove_duplicate_key_encoding", 1, U | D, Kind::kFunction, sql_remove_duplicate_key_encoding},
    {"ostrel_json_merge", -1, U | D | R, Kind::kFunction, sql_json_merge},
    {"ostrel_strip_subtype", 1, U | D | S | R, Kind::kFunction, sql_strip_subtype},
    {"ostrel_drop_view", 1, U, Kind::kFunction, sql_drop_view},
    {"ostrel_init", 0, U, Kind::kFunction, sql_init},
    {"ostrel_test_migration", 1, U, Kind::kFunction, sql_test_migration},
    {"ostrel_clear", 1, U, Kind::kStateFunction, sql_clear},
    {"ostrel_trigger_resync", 1, U, Kind::kStateFunction, sql_trigger_resync},
    {"ostrel_client_id", 0, U | D, Kind::kFunction, sql_client_id},
    // Text-encoding word 0, which SQLite takes as UTF-8.
    {"ostrel_in_sync_operation", 0, 0, Kind::kStateFunction, sql_in_sync_operation},
    {"ostrel_control", 2, U | X | R, Kind::kStateFunction, sql_control},
    {"ostrel_offline_sync_status", 0, U | X | R, Kind::kStateFunction, sql_offline_sync_status},
    {"ostrel_update_hooks", 1, U | D | R, Kind::kUpdateHooks, nullptr},
    {"ostrel_replace_schema", 1, U, Kind::kStateFunction, sql_replace_schema},
    {"ostrel_create_raw_table_crud_trigger", 3, U, Kind::kFunction, sql_create_raw_table_crud_trigger},
    {"ostrel_internal_close", 0, 0, Kind::kCloseModule, nullptr},
    {"ostrel_crud", 0, 0, Kind::kCrudModule, nullptr},
    {"ostrel_crud_", 0, 0, Kind::kCrudModule, nullptr},
};

int register_one(sqlite3* db, ConnectionState* state, const Registration& r) {
  switch (r.kind) {
    case Kind::kFunction:
      if (r.body == nullptr) return SQLITE_OK;
      return sqlite3_create_function_v2(db, r.name, r.arguments, r.flags, nullptr, r.body, nullptr, nullptr, nullptr);
    case Kind::kStateFunction:
      if (r.body == nullptr) return SQLITE_OK;
      // The function's reference; SQLite gives it back through release_state, also when the
      // registration fails.
      state->retain();
      return sqlite3_create_function_v2(db, r.name, r.arguments, r.flags, state, r.body, nullptr, nullptr,
                                        release_state);
    case Kind::kUpdateHooks: return register_update_hooks_function(db, state);
    case Kind::kCloseModule: return register_internal_close_module(db, state);
    case Kind::kCrudModule: return register_crud_module(db, r.name, state);
  }
  return SQLITE_INTERNAL;
}

}  // namespace

const sqlite3_api_routines* api_routines() { return g_api_routines; }

CoreResult<void> check_sqlite_version(int version_number, const char* version_text) {
  if (version_number <= 3043999) return fail(CoreError::sqlite_too_old(version_text, version_number));
  return {};
}

int core_extension_init(sqlite3* db, char** error_message, const sqlite3_api_routines* api) {
  g_api_routines = api;
  if (auto r = check_sqlite_version(sqlite3_libversion_number(), sqlite3_libversion()); !r) {
    return report_entry_error(error_message, r.error());
  }
  ConnectionState* state = ConnectionState::create();
  for (const Registration& r : kRegistrations) {
    const int rc = register_one(db, state, r);
    if (rc != SQLITE_OK) {
      // Registrations made so far stay with the connection and give their references back
      // when SQLite destroys them.
      const int code = report_entry_error(error_message, error_from_result_code(rc));
      state->release();
      return code;
    }
  }
  state->release();
  return SQLITE_OK;
}

int register_core_extension() {
  // SQLite's automatic-extension list takes an entry point of no particular type.
  return sqlite3_auto_extension(reinterpret_cast<void (*)()>(&core_extension_init));
}

}  // namespace ostrel::core
