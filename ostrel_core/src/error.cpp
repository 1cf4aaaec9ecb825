/*
 * Builds the core's errors, words them, and hands them to SQLite. The factories fill just the
 * fields their kind uses, and result_code and write_display switch on that kind to read them back,
 * so a change to one factory has to be matched in both switches. The free helpers below wrap the
 * factories, some of them first copying the connection's current message. At the boundary, the
 * three report functions turn a finished error into a SQLite result code plus text, for SQL
 * functions, virtual tables and the entry point respectively.
 */
#include "error.hpp"

#include <cstring>

#include "base/fatal.hpp"
#include "json/error.hpp"
#include "text.hpp"

namespace ostrel::core {

// Replaces a code that has no name with SQLITE_ABORT. write_display treats a nameless code as
// fatal, so a stored SQLite code has to pass through here first.
int held_result_code(int code) { return result_code_name(code) ? code : SQLITE_ABORT; }

// Appends to `out` and leaves what is there, which lets write_display put its own prefix first.
void ErrorCause::write(std::string& out) const {
  out += "cause: ";
  switch (kind_) {
    case Kind::kJson: out += text_; return;
    case Kind::kBson:
      // Tests whether an offset is present, not its value: offset 0 is a known position and prints
      // as "bson error, at 0: ".
      if (offset_) {
        out += "bson error, at " + std::to_string(*offset_) + ": ";
      } else {
        out += "bson error at unknown offset: ";
      }
      out += text_;
      return;
    case Kind::kUnspecified: out += "unknown"; return;
  }
}

// Keeps the displayed text of the JSON error, so the cause does not depend on the error object
// afterwards.
ErrorCause ErrorCause::json(const ::json::Error& error) { return json(error.display()); }

CoreError CoreError::sqlite_call(int code, std::optional<std::string> message, std::optional<std::string> context) {
  CoreError e(CoreErrorKind::kSqliteCall);
  e.code_ = held_result_code(code);
  e.message_ = std::move(message);
  e.context_ = std::move(context);
  return e;
}

CoreError CoreError::invalid_argument(std::string description, ErrorCause cause) {
  CoreError e(CoreErrorKind::kInvalidArgument);
  e.description_ = std::move(description);
  e.cause_ = std::move(cause);
  return e;
}

CoreError CoreError::invalid_state(std::string description) {
  CoreError e(CoreErrorKind::kInvalidState);
  e.description_ = std::move(description);
  return e;
}

CoreError CoreError::sync_protocol(std::string context, ErrorCause cause) {
  CoreError e(CoreErrorKind::kSyncProtocol);
  e.context_ = std::move(context);
  e.cause_ = std::move(cause);
  return e;
}

CoreError CoreError::invalid_local_data(ErrorCause cause) {
  CoreError e(CoreErrorKind::kInvalidLocalData);
  e.cause_ = std::move(cause);
  return e;
}

CoreError CoreError::missing_client_id() { return CoreError(CoreErrorKind::kMissingClientId); }

CoreError CoreError::down_migration_version_unchanged(std::int32_t version) {
  CoreError e(CoreErrorKind::kDownMigrationVersionUnchanged);
  e.version_ = version;
  return e;
}

CoreError CoreError::internal(ErrorCause cause) {
  CoreError e(CoreErrorKind::kInternalError);
  e.cause_ = std::move(cause);
  return e;
}

CoreError CoreError::sqlite_too_old(std::string version_text, std::int32_t version_number) {
  CoreError e(CoreErrorKind::kSqliteTooOld);
  e.description_ = std::move(version_text);
  // For this kind code_ holds the library's version number, not a result code. It therefore skips
  // held_result_code, and result_code must not return it; write_display prints it in parentheses.
  e.code_ = version_number;
  return e;
}

CoreError CoreError::not_in_transaction() { return CoreError(CoreErrorKind::kNotInTransaction); }

// Only a failed SQLite call passes its own code on; the other kinds map to a fixed one, which is
// what the SQL caller sees.
int CoreError::result_code() const {
  switch (kind_) {
    case CoreErrorKind::kSqliteCall: return code_;
    case CoreErrorKind::kInvalidArgument: return SQLITE_CONSTRAINT_DATATYPE;
    case CoreErrorKind::kInvalidState:
    case CoreErrorKind::kNotInTransaction: return SQLITE_MISUSE;
    case CoreErrorKind::kInvalidLocalData: return SQLITE_CORRUPT;
    case CoreErrorKind::kInternalError: return SQLITE_INTERNAL;
    case CoreErrorKind::kSyncProtocol:
    case CoreErrorKind::kMissingClientId:
    case CoreErrorKind::kDownMigrationVersionUnchanged:
    case CoreErrorKind::kSqliteTooOld: return SQLITE_ABORT;
  }
  return SQLITE_ABORT;
}

// Appends the message to `out`, so callers can start with a prefix such as the function name. The
// kinds with a cause end with its text: an unspecified one gives "Internal Ostrel error. cause:
// unknown".
void CoreError::write_display(std::string& out) const {
  switch (kind_) {
    case CoreErrorKind::kSqliteCall: {
      if (context_) {
        out += *context_;
        out += ": ";
      }
      out += "internal SQLite call returned ";
      auto name = result_code_name(code_);
      // Only held codes are stored, and every held code has a name.
      if (!name) base::fatal("result code without a name in an error");
      out += *name;
      if (message_) {
        out += ": ";
        out += *message_;
      }
      return;
    }
    case CoreErrorKind::kInvalidArgument:
      out += "invalid argument: ";
      out += description_;
      out += ". ";
      cause_.write(out);
      return;
    case CoreErrorKind::kInvalidState:
      out += "invalid state: ";
      out += description_;
      return;
    case CoreErrorKind::kSyncProtocol:
      out += "Sync protocol error: ";
      out += context_.value_or("");
      out += ". ";
      cause_.write(out);
      return;
    case CoreErrorKind::kInvalidLocalData:
      out += "invalid local data: ";
      cause_.write(out);
      return;
    case CoreErrorKind::kMissingClientId: out += "No client_id found in ot_kv"; return;
    case CoreErrorKind::kDownMigrationVersionUnchanged:
      out += "Down migration failed - version not updated from " + std::to_string(version_);
      return;
    case CoreErrorKind::kInternalError:
      out += "Internal Ostrel error. ";
      cause_.write(out);
      return;
    case CoreErrorKind::kSqliteTooOld:
      out +=
          "Version 0.5.2 of the Ostrel SQLite extension requires SQLite version number 3044000 or "
          "later, but was loaded against ";
      out += description_;
      out += " (" + std::to_string(code_) + ")";
      return;
    case CoreErrorKind::kNotInTransaction: out += "This function may only be called in transactions."; return;
  }
}

std::string CoreError::display() const {
  std::string out;
  write_display(out);
  return out;
}

// Returns a copy, since SQLite may overwrite its message buffer on the next call on this
// connection; for the same reason it has to run right after the failing call. A null connection
// gives no message.
std::optional<std::string> connection_message(sqlite3* db) {
  const char* message = db ? sqlite3_errmsg(db) : nullptr;
  if (message == nullptr) return std::nullopt;
  std::string_view text(message);
  // This is SQLite's text for SQLITE_OK, so it would add nothing to an error.
  if (text == "not an error") return std::nullopt;
  if (!is_valid_utf8(text)) return std::string("Conversion error");
  return std::string(text);
}

// Carries the code alone, so the displayed text stops after the code's name.
CoreError error_from_result_code(int code) { return CoreError::sqlite_call(code); }

CoreError error_with_message(sqlite3* db, int code) { return CoreError::sqlite_call(code, connection_message(db)); }

CoreError error_sqlite_with_context(sqlite3* db, int code, std::string context) {
  return CoreError::sqlite_call(code, connection_message(db), std::move(context));
}

CoreError error_invalid_argument(std::string description) {
  return CoreError::invalid_argument(std::move(description), ErrorCause::unspecified());
}

// The description is empty and the parser's text goes in the cause, so the message reads "invalid
// argument: . cause: " followed by that text.
CoreError error_invalid_argument_json(const ::json::Error& error) {
  return CoreError::invalid_argument("", ErrorCause::json(error));
}

CoreError error_invalid_local_data_json(const ::json::Error& error) {
  return CoreError::invalid_local_data(ErrorCause::json(error));
}

CoreError error_internal_json(const ::json::Error& error) { return CoreError::internal(ErrorCause::json(error)); }

CoreError error_invalid_state(std::string description) { return CoreError::invalid_state(std::move(description)); }

CoreError error_down_migration_version(std::int32_t version) {
  return CoreError::down_migration_version_unchanged(version);
}

CoreError error_not_in_transaction() { return CoreError::not_in_transaction(); }

// The function name leads the message: two non-object arguments to ostrel_diff give "ostrel_diff:
// invalid argument: expected two JSON objects. cause: unknown".
void report_function_error(sqlite3_context* ctx, std::string_view function_name, CoreError error) {
  std::string text(function_name);
  text += ": ";
  error.write_display(text);
  sqlite3_result_error(ctx, text.data(), static_cast<int>(text.size()));
  // Has to follow sqlite3_result_error, which resets the code to SQLITE_ERROR.
  sqlite3_result_error_code(ctx, error.result_code());
}

int report_vtab_error(sqlite3_vtab* vtab, CoreResult<void> result) {
  if (result) return SQLITE_OK;
  const CoreError& error = result.error();
  // A message already set on the table is kept; overwriting the pointer would leak it. The
  // returned code still comes from the new error.
  if (vtab->zErrMsg == nullptr) {
    const std::string text = error.display();
    // Allocated with SQLite's allocator because zErrMsg is released with sqlite3_free. The
    // precision bounds the copy to the text's length.
    vtab->zErrMsg = sqlite3_mprintf("%.*s", static_cast<int>(text.size()), text.data());
  }
  return error.result_code();
}

int report_entry_error(char** error_out, const CoreError& error) {
  std::string text = "Could not initialize Ostrel: ";
  error.write_display(text);
  // "%s" would cut the text at an embedded 0 byte, so such a message is left out entirely and the
  // caller gets only the result code. A null error_out is allowed too.
  if (error_out != nullptr && std::memchr(text.data(), '\0', text.size()) == nullptr) {
    *error_out = sqlite3_mprintf("%s", text.c_str());
  }
  return error.result_code();
}

}  // namespace ostrel::core
