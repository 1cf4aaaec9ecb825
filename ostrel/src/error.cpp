/*
 * Turns an OstrelError into text in two forms and builds such errors from JSON, HTTP and SQLite
 * failures. The display form is a sentence for people, while the debug form names the error kind
 * and quotes its strings so that their limits and control characters show. Both visit the kind
 * with one lambda for each alternative, so a kind added without its lambda does not compile.
 */
#include "base/overload.hpp"
#include "ostrel/error.hpp"

#include <cstdio>
#include <utility>

#include "sqlite_codes/result_codes.hpp"

namespace ostrel::client {
namespace {

using base::Overload;

std::string http_debug(const http::Error& e) {
  return "http::Error { kind: " + std::string(http::kind_name(e.kind())) + ", message: " + debug_quoted(e.message()) +
         " }";
}

}  // namespace

// A code without a known name is given as its decimal number, so the text is never empty for want
// of a name.
std::string result_code_text(int code) {
  if (auto name = sqlite_codes::result_code_name(code)) return std::string(*name);
  return std::to_string(code);
}

// Works byte by byte and leaves bytes from 0x80 up as they are, so UTF-8 text passes through
// intact.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
        // there, fall below 0x20 and be escaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string OstrelError::display() const {
  return std::visit(
      Overload{
          [](const ArgumentError& k) { return "invalid argument: " + k.desc; },
          [](const Sqlite& k) { return "SQLite: " + k.inner.text; },
          [](const RawSqlite& k) { return "SQLite: " + k.context + " failed with " + result_code_text(k.code); },
          [](const FromSql& k) { return "Reading from SQLite: " + k.inner.text; },
          [](const InvalidCoreExtensionVersion& k) { return "Invalid version of core extension: " + k.actual; },
          [](const JsonConversion& k) { return "Internal error while converting JSON: " + k.inner.display(); },
          [](const SyncServiceResponseParsing& k) { return "Error decoding stream from sync service: " + k.desc; },
          [](const InvalidOstrelEndpoint& k) { return "Invalid Ostrel endpoint: " + k.inner.text; },
          [](const IO& k) { return "IO error: " + k.inner.text; },
          [](const Http& k) { return "HTTP error: " + k.inner.message(); },
          [](const InvalidCredentials&) {
            // std::visit needs the same return type from every lambda. The concatenations give
            // std::string, but a bare literal would not, so it is wrapped.
            return std::string("The Ostrel service did not accept credentials returned by connector");
          },
          [](const UnexpectedStatusCode& k) {
            return "Unexpected HTTP status code from Ostrel service: " + std::to_string(k.code);
          },
          [](const UploadError& k) { return "Error in upload_data: " + k.source.text; },
      },
      kind());
}

// Inner errors that carry their own debug text are inserted without further quoting, while plain
// strings go through debug_quoted. A status code of 503 gives OstrelError { inner:
// UnexpectedStatusCode(503) }.
std::string OstrelError::debug() const {
  const std::string inner = std::visit(
      Overload{
          [](const ArgumentError& k) { return "ArgumentError(" + debug_quoted(k.desc) + ")"; },
          [](const Sqlite& k) { return "Sqlite(" + k.inner.debug + ")"; },
          [](const RawSqlite& k) {
            // The number follows the name so that the exact code can be read even when the name is
            // known. A code without a name shows its number twice, as in 999 (999).
            return "RawSqlite(" + result_code_text(k.code) + " (" + std::to_string(k.code) + "), " +
                   debug_quoted(k.context) + ")";
          },
          [](const FromSql& k) { return "FromSql(" + k.inner.debug + ")"; },
          [](const InvalidCoreExtensionVersion& k) {
            return "InvalidCoreExtensionVersion(" + debug_quoted(k.actual) + ")";
          },
          [](const JsonConversion& k) { return "JsonConversion(" + debug_quoted(k.inner.display()) + ")"; },
          [](const SyncServiceResponseParsing& k) {
            return "SyncServiceResponseParsing(" + debug_quoted(k.desc) + ")";
          },
          [](const InvalidOstrelEndpoint& k) { return "InvalidOstrelEndpoint(" + k.inner.debug + ")"; },
          [](const IO& k) { return "IO(" + k.inner.debug + ")"; },
          [](const Http& k) { return "Http(" + http_debug(k.inner) + ")"; },
          [](const InvalidCredentials&) { return std::string("InvalidCredentials"); },
          [](const UnexpectedStatusCode& k) { return "UnexpectedStatusCode(" + std::to_string(k.code) + ")"; },
          [](const UploadError& k) { return "UploadError(" + k.source.debug + ")"; },
      },
      kind());
  return "OstrelError { inner: " + inner + " }";
}

OstrelError ostrel_error_from_kind(OstrelErrorKind kind) { return OstrelError(std::move(kind)); }

OstrelError json_conversion_error(json::Error error) { return OstrelError(JsonConversion{std::move(error)}); }

OstrelError http_error(http::Error error) { return OstrelError(Http{std::move(error)}); }

// The context starts out empty, so a caller that knows what failed has to add it separately.
OstrelError raw_sqlite_error(int code) {
  // Sixteen bits hold SQLite's extended codes as well as the primary ones: a unique constraint
  // failure, 2067, is 19 plus 8 shifted left by 8, and is kept whole.
  return OstrelError(RawSqlite{static_cast<std::uint16_t>(code), std::string()});
}

}  // namespace ostrel::client
