// The bodies of the extension's SQL functions, as the entry point registers them. Each reports its
// failures under its own SQL name (report_function_error).
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace ostrel::core {

// The result subtype that marks a text as JSON: SQLite's JSON functions embed such a text as a
// value rather than as a string.
inline constexpr unsigned kJsonSubtype = 74;

// The engine version and build-source tag: "0.5.2/till".
inline constexpr const char* kCoreVersion = "0.5.2/till";

void sql_core_version(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_random_uuid(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_client_id(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_in_sync_operation(sqlite3_context* ctx, int argc, sqlite3_value** argv);

void sql_diff(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_json_merge(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_strip_subtype(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_remove_duplicate_key_encoding(sqlite3_context* ctx, int argc, sqlite3_value** argv);

void sql_drop_view(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_init(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_test_migration(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_clear(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_trigger_resync(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_replace_schema(sqlite3_context* ctx, int argc, sqlite3_value** argv);
void sql_create_raw_table_crud_trigger(sqlite3_context* ctx, int argc, sqlite3_value** argv);

// A new random version-4 UUID text (36 characters, lower-case). The operating system's random
// source failing is fatal.
std::string random_uuid();

// The changed members of a row: what ostrel_diff(old, new) returns.
CoreResult<std::string> diff_objects(std::string_view old_text, std::string_view new_text);

// A key whose last part was JSON-encoded once too often, with that part decoded once; nullopt
// when the key does not end in such a string literal.
std::optional<std::string> repair_duplicate_key_encoding(std::string_view key);

// The client id stored in ot_kv.
CoreResult<std::string> read_client_id(sqlite3* db);

}  // namespace ostrel::core
