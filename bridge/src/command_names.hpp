// The names of the Command variants, each at the index of the alternative it names: the reader
// matches them and the writer tags with them. Every name is tied to its alternative's type at
// compile time, so a variant reordered or grown without its name here fails to build.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

#include "bridge/records.hpp"

namespace bridge::internal {

inline constexpr std::array<std::string_view, 9> kCommandVariantNames = {
    "OpenDatabase", "CloseHandle",       "AcquireConnection", "ExecuteSql",    "ExecuteBatch",
    "Disconnect",   "SubscribeToStream", "UnsubscribeAll",    "GetSyncStatus",
};
static_assert(kCommandVariantNames.size() == std::variant_size_v<Command>);

// The index of `name` in the table (the table's size for none).
constexpr std::size_t command_index(std::string_view name) {
  std::size_t i = 0;
  while (i < kCommandVariantNames.size() && kCommandVariantNames[i] != name) ++i;
  return i;
}

template <std::size_t I, class T>
inline constexpr bool kIsCommandOf = std::is_same_v<std::variant_alternative_t<I, Command>, T>;
static_assert(kIsCommandOf<command_index("OpenDatabase"), OpenDatabase> &&
              kIsCommandOf<command_index("CloseHandle"), CloseHandle> &&
              kIsCommandOf<command_index("AcquireConnection"), AcquireConnection> &&
              kIsCommandOf<command_index("ExecuteSql"), ExecuteSql> &&
              kIsCommandOf<command_index("ExecuteBatch"), ExecuteBatch> &&
              kIsCommandOf<command_index("Disconnect"), Disconnect> &&
              kIsCommandOf<command_index("SubscribeToStream"), SubscribeToStream> &&
              kIsCommandOf<command_index("UnsubscribeAll"), UnsubscribeAll> &&
              kIsCommandOf<command_index("GetSyncStatus"), GetSyncStatus>);

}  // namespace bridge::internal
