/*
 * Buffers a table object's members while it is read, then turns them into options once it has
 * ended. hold_member appends to the caller's vector; read_table_options walks that vector twice,
 * first for include_old through content_to_include_old, then for the boolean flags. Because of the
 * two passes, a bad include_old or an escaped key is reported ahead of a wrongly typed flag that
 * stands earlier in the document.
 */
#include "schema/table_options.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/try.hpp"
#include "json/messages.hpp"

namespace ostrel::core {
namespace {

struct FlagKey {
  std::string_view key;
  std::uint32_t bit;
};

// A new boolean option needs a row here, a larger array size and its own bit in TableOptionFlags.
constexpr std::array<FlagKey, 5> kFlagKeys = {{
    {"local_only", TableOptionFlags::kLocalOnly},
    {"insert_only", TableOptionFlags::kInsertOnly},
    {"include_metadata", TableOptionFlags::kIncludeMetadata},
    {"include_old_only_when_changed", TableOptionFlags::kIncludeOldOnlyWhenChanged},
    {"ignore_empty_update", TableOptionFlags::kIgnoreEmptyUpdate},
}};

constexpr std::string_view kIncludeOld = "include_old";
constexpr std::string_view kExpectIncludeOld = "an array of columns, or true";

std::unexpected<json::Error> invalid_type(const json::Value& found, std::string_view expected) {
  return json::fail(json::invalid_type(json::describe(found), expected));
}

}  // namespace

json::Status hold_member(json::StringToken key, json::Reader& reader, std::vector<HeldMember>& held) {
  // The key's view may not survive reading the value.
  HeldMember member{std::string(key.text), key.escaped, {}};
  QUORVEL_TRY_ASSIGN(auto value, json::read_value(reader));
  member.value = std::move(value);
  held.push_back(std::move(member));
  return {};
}

// An empty array differs from false: it gives an IncludeOld naming no column, so the queue still
// gets an old_values entry, while false gives no IncludeOld at all.
json::Result<std::optional<IncludeOld>> content_to_include_old(const json::Value& value) {
  switch (value.kind()) {
    case json::ValueKind::kBool:
      if (!value.boolean()) return std::optional<IncludeOld>();
      return std::optional<IncludeOld>(IncludeOld{true, {}});
    case json::ValueKind::kArray: {
      IncludeOld columns;
      for (const json::Value& element : value.array()) {
        if (element.kind() != json::ValueKind::kString) {
          return invalid_type(element, json::kExpectString);
        }
        columns.columns.push_back(element.string());
      }
      // Byte order; a name that is a prefix of another sorts first, repeated names stay.
      std::sort(columns.columns.begin(), columns.columns.end());
      // keeps in view_sql.cpp searches this list by bisection, so it must leave here sorted.
      return std::optional<IncludeOld>(std::move(columns));
    }
    default: return invalid_type(value, kExpectIncludeOld);
  }
}

json::Result<TableOptions> read_table_options(const std::vector<HeldMember>& held) {
  TableOptions options;
  // Kept apart from options.include_old, which stays empty after a false: false followed by true
  // is still a duplicate.
  bool seen_include_old = false;
  for (const HeldMember& member : held) {
    // Option keys are matched as written; a key with an escape is refused as such.
    if (member.escaped) {
      return json::fail(json::invalid_type(json::found_string(member.key), json::kExpectBorrowedString));
    }
    if (member.key != kIncludeOld) continue;
    if (seen_include_old) return json::fail(json::duplicate_field(kIncludeOld));
    seen_include_old = true;
    QUORVEL_TRY_ASSIGN(auto include_old, content_to_include_old(member.value));
    options.include_old = std::move(include_old);
  }
  for (const HeldMember& member : held) {
    for (const FlagKey& flag : kFlagKeys) {
      if (member.key != flag.key) continue;
      if (member.value.kind() != json::ValueKind::kBool) {
        return invalid_type(member.value, json::kExpectBoolean);
      }
      // Clears as well as sets, so local_only true and later false ends with the bit clear.
      options.flags.set(flag.bit, member.value.boolean());
    }
  }
  return options;
}

}  // namespace ostrel::core
