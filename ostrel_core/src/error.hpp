// CoreError: the one error value of the extension.
//
// Every fallible routine of the extension returns CoreResult<T>; the SQL function, virtual-table
// method or entry point that SQLite called turns the error into SQLite's error text and result code
// with one of the three reporters at the bottom of this header. Nothing is thrown.
//
//   CoreResult<void> run(sqlite3* db) {
//     if (!in_transaction(db)) return std::unexpected(error_not_in_transaction());
//     ...
//   }
//   ...
//   if (auto r = run(db); !r) report_function_error(ctx, "ostrel_init", std::move(r).error());
//
// Display texts (fixed, other components and tests compare them byte for byte):
//   SqliteCall       [context ": "] "internal SQLite call returned " NAME [": " message]
//   InvalidArgument  "invalid argument: " description ". " cause
//   InvalidState     "invalid state: " description
//   SyncProtocol     "Sync protocol error: " context ". " cause
//   InvalidLocalData "invalid local data: " cause
//   MissingClientId  "No client_id found in ot_kv"
//   DownMigrationVersionUnchanged "Down migration failed - version not updated from " version
//   InternalError    "Internal Ostrel error. " cause
//   SqliteTooOld     "Version 0.5.2 of the Ostrel SQLite extension requires SQLite version number
//                     3044000 or later, but was loaded against " text " (" number ")"
//   NotInTransaction "This function may only be called in transactions."
// where a cause reads "cause: " followed by "unknown", the JSON reader's description, or the BSON
// reader's "bson error, at N: ..." / "bson error at unknown offset: ...".
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sqlite_codes/result_codes.hpp"

namespace json {
class Error;
}

namespace ostrel::core {

// Result-code names are shared with the sync client (sqlite_codes).
using sqlite_codes::known_result_codes;
using sqlite_codes::kResultNull;
using sqlite_codes::result_code_name;

// The code an error holds for a code that arrived from SQLite: a defined code (or kResultNull) as
// it is, any other number as SQLITE_ABORT.
int held_result_code(int code);

// The optional detail of an error, shown after "cause: ".
class ErrorCause {
 public:
  enum class Kind : std::uint8_t { kJson, kBson, kUnspecified };

  static ErrorCause unspecified() { return ErrorCause(Kind::kUnspecified, {}, std::nullopt); }
  // `description` is the JSON component's display text of the failure (with its position, when it
  // has one).
  static ErrorCause json(std::string description) {
    return ErrorCause(Kind::kJson, std::move(description), std::nullopt);
  }
  static ErrorCause json(const ::json::Error& error);
  // `kind_text` is the display text of the BSON reader's failure kind.
  static ErrorCause bson(std::optional<std::uint64_t> offset, std::string kind_text) {
    return ErrorCause(Kind::kBson, std::move(kind_text), offset);
  }

  Kind kind() const { return kind_; }
  // Appends "cause: " and the detail.
  void write(std::string& out) const;

 private:
  ErrorCause(Kind kind, std::string text, std::optional<std::uint64_t> offset)
      : kind_(kind), text_(std::move(text)), offset_(offset) {}

  Kind kind_;
  std::string text_;
  std::optional<std::uint64_t> offset_;
};

enum class CoreErrorKind : std::uint8_t {
  kSqliteCall,
  kInvalidArgument,
  kInvalidState,
  kSyncProtocol,
  kInvalidLocalData,
  kMissingClientId,
  kDownMigrationVersionUnchanged,
  kInternalError,
  kSqliteTooOld,
  kNotInTransaction,
};

class CoreError {
 public:
  // A code SQLite does not define is held as SQLITE_ABORT (see held_result_code).
  static CoreError sqlite_call(int code, std::optional<std::string> message = std::nullopt,
                               std::optional<std::string> context = std::nullopt);
  static CoreError invalid_argument(std::string description, ErrorCause cause);
  static CoreError invalid_state(std::string description);
  static CoreError sync_protocol(std::string context, ErrorCause cause);
  static CoreError invalid_local_data(ErrorCause cause);
  static CoreError missing_client_id();
  static CoreError down_migration_version_unchanged(std::int32_t version);
  static CoreError internal(ErrorCause cause);
  static CoreError sqlite_too_old(std::string version_text, std::int32_t version_number);
  static CoreError not_in_transaction();

  CoreErrorKind kind() const { return kind_; }
  // The SQLite result code that reports this error.
  int result_code() const;
  // For kSqliteCall: the held SQLite code (also result_code()).
  int sqlite_code() const { return code_; }

  void write_display(std::string& out) const;
  std::string display() const;

 private:
  explicit CoreError(CoreErrorKind kind) : kind_(kind), cause_(ErrorCause::unspecified()) {}

  CoreErrorKind kind_;
  int code_ = 0;                        // kSqliteCall; version number of kSqliteTooOld
  std::int32_t version_ = 0;            // kDownMigrationVersionUnchanged
  std::optional<std::string> message_;  // kSqliteCall
  std::optional<std::string> context_;  // kSqliteCall, kSyncProtocol
  std::string description_;             // kInvalidArgument, kInvalidState; version text of kSqliteTooOld
  ErrorCause cause_;
};

template <class T = void>
using CoreResult = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError error) { return std::unexpected<CoreError>(std::move(error)); }

// The connection's last error message as an error holds it: none for "not an error" (what SQLite
// says after a success), "Conversion error" for a text that is not UTF-8.
std::optional<std::string> connection_message(sqlite3* db);

// Constructors shared across the extension.
CoreError error_from_result_code(int code);           // no message, no context
CoreError error_with_message(sqlite3* db, int code);  // the connection's message
CoreError error_sqlite_with_context(sqlite3* db, int code, std::string context);
CoreError error_invalid_argument(std::string description);
CoreError error_invalid_argument_json(const ::json::Error& error);
CoreError error_invalid_state(std::string description);
CoreError error_invalid_local_data_json(const ::json::Error& error);
CoreError error_internal_json(const ::json::Error& error);
CoreError error_down_migration_version(std::int32_t version);
CoreError error_not_in_transaction();

// Reporting. Each consumes the error.
//
// An SQL function's failure: function name, ": " and the display text, with the kind's code.
void report_function_error(sqlite3_context* ctx, std::string_view function_name, CoreError error);
// A virtual-table method's failure: the display text becomes the table's error message (unless it
// already has one) and the kind's code is returned; success returns SQLITE_OK.
int report_vtab_error(sqlite3_vtab* vtab, CoreResult<void> result);
// The entry point's failure: "Could not initialize Ostrel: " and the display text into *error_out
// (allocated with sqlite3_malloc; left unset when the text holds a NUL), returns the kind's code.
int report_entry_error(char** error_out, const CoreError& error);

}  // namespace ostrel::core
