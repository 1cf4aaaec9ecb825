// The sync client's one error type, shared with the bridge and the connector.
//
// An OstrelError is one immutable record behind a shared pointer: copying it copies a reference, so
// it can be kept in the sync status, handed between threads and shown by the bridge at once. It holds
// exactly one kind; display() is the text the page finally sees, debug() a form for trace logs.
//
//   std::expected<void, OstrelError> r = run_sql(db, "BEGIN");
//   if (!r) log(r.error().display());  // "SQLite: Could not run BEGIN failed with BUSY"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "http/error.hpp"
#include "json/error.hpp"

namespace ostrel::client {

// An error of another layer carried inside a kind (the bridge's SQLite layer, a value conversion,
// the URL parser, the operating system, the connector): its own display text and debug form.
struct InnerError {
  std::string text;
  std::string debug;
};

// The kinds, in their declared order, each with its fields in order.
struct ArgumentError {
  std::string desc;
};
struct Sqlite {
  InnerError inner;
};
struct RawSqlite {
  std::uint16_t code = 0;  // SQLite's result code, primary or extended, or 5000 for "NULL"
  std::string context;
};
struct FromSql {
  InnerError inner;
};
struct InvalidCoreExtensionVersion {
  std::string actual;
};
struct JsonConversion {
  json::Error inner;
};
struct SyncServiceResponseParsing {
  std::string desc;
};
struct InvalidOstrelEndpoint {
  InnerError inner;
};
struct IO {
  InnerError inner;
};
struct Http {
  http::Error inner;
};
struct InvalidCredentials {};
struct UnexpectedStatusCode {
  std::uint16_t code = 0;
};
struct UploadError {
  InnerError source;
};

using OstrelErrorKind = std::variant<ArgumentError, Sqlite, RawSqlite, FromSql, InvalidCoreExtensionVersion,
                                     JsonConversion, SyncServiceResponseParsing, InvalidOstrelEndpoint, IO, Http,
                                     InvalidCredentials, UnexpectedStatusCode, UploadError>;

class OstrelError {
 public:
  explicit OstrelError(OstrelErrorKind kind) : record_(std::make_shared<const OstrelErrorKind>(std::move(kind))) {}

  const OstrelErrorKind& kind() const { return *record_; }

  // The kind's own text, for example "invalid argument: Connection already in transaction".
  std::string display() const;
  // "OstrelError { inner: <kind name>(<fields in order>) }", strings in their quoted debug form.
  std::string debug() const;

  // Whether two errors share one record (copies do).
  bool same_record(const OstrelError& other) const { return record_ == other.record_; }

 private:
  std::shared_ptr<const OstrelErrorKind> record_;
};

// The constructors: the first wraps any kind, the others are shorthands for one kind each.
OstrelError ostrel_error_from_kind(OstrelErrorKind kind);
OstrelError json_conversion_error(json::Error error);
OstrelError http_error(http::Error error);
// RawSqlite with that code and an empty context: after a failed bind, step or column read, and
// with 5000 where a required row or value was missing.
OstrelError raw_sqlite_error(int code);

// The name of a result code as the display shows it: SQLite's constant without "SQLITE_", "NULL"
// for 5000, and the number itself for a code SQLite does not name.
std::string result_code_text(int code);

// A text in double quotes with backslashes, double quotes and control characters escaped, as the
// debug forms and "Invalid path: " show it.
std::string debug_quoted(std::string_view text);

}  // namespace ostrel::client
