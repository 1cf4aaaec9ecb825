/*
 * Registers the core extension and checks that the version a connection reports is one this client
 * accepts. The check asks for the version in SQL, splits the text into three numbers and compares
 * them with kMinimumCoreVersion. Text that cannot be split and a version outside the accepted
 * range both end as InvalidCoreExtensionVersion, while a failing query keeps its SQLite code.
 */
#include "ostrel/core_extension.hpp"

#include <cstddef>
#include <optional>

#include "base/try.hpp"
#include "ostrel_core/extension.hpp"

namespace ostrel::client {
namespace {

// One component: an optional single "+" and then one or more digits, at most 4294967295.
std::optional<std::uint32_t> parse_component(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so value is below 2^32 before each multiplication and the 64-bit
    // sum cannot wrap, however long the text. "4294967296" fails on its last digit.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

OstrelError invalid_version(std::string actual) { return OstrelError(InvalidCoreExtensionVersion{std::move(actual)}); }

}  // namespace

std::string to_string(CoreVersion v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

Result<CoreVersion> parse_core_version(std::string_view text) {
  std::uint32_t parts[3];
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    // Only three components are read: whatever follows the third, a build tag included, is not.
    const std::size_t end = text.find_first_of("./", start);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    const std::optional<std::uint32_t> value = parse_component(text.substr(start, stop - start));
    if (!value) return std::unexpected(invalid_version(std::string(text)));
    parts[i] = *value;
    // The first two components need a separator after them, so "1.2" fails here. This also keeps
    // start within the text, since substr throws past its end; "1.2." goes on to an empty third
    // component, which parse_component refuses.
    if (i < 2 && end == std::string_view::npos) return std::unexpected(invalid_version(std::string(text)));
    start = stop + 1;
  }
  return CoreVersion{parts[0], parts[1], parts[2]};
}

Status check_core_extension_version(sqlite3* db) {
  QUORVEL_TRY_ASSIGN(const Statement stmt, prepare_statement(db, "SELECT ostrel_core_version()"));
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
  // Both calls ask for UTF-8, so the length stays that of the text read after it.
  const int bytes = sqlite3_column_bytes(stmt.get(), 0);
  const unsigned char* text = sqlite3_column_text(stmt.get(), 0);
  if (text == nullptr) return std::unexpected(raw_sqlite_error(5000));
  QUORVEL_TRY_ASSIGN(const CoreVersion version,
                     parse_core_version({reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes)}));
  constexpr CoreVersion kMin = kMinimumCoreVersion;
  // Major and minor must match exactly and only the patch may be higher: with a minimum of 1.2.3,
  // 1.2.9 passes, while 1.2.2 and 1.3.0 are refused.
  if (version.major != kMin.major || version.minor != kMin.minor || version.patch < kMin.patch) {
    return std::unexpected(invalid_version("Expected version ^" + to_string(kMin) + ", got " + to_string(version)));
  }
  return {};
}

Status load_core_extension() {
  const int rc = ostrel::core::register_core_extension();
  if (rc != SQLITE_OK) {
    return std::unexpected(
        OstrelError(RawSqlite{static_cast<std::uint16_t>(rc), "Loading Ostrel core extension failed"}));
  }
  return {};
}

}  // namespace ostrel::client
