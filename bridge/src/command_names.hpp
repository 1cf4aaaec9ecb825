// The names of the Command variants, in the variant's declared order: the reader matches them and
// the writer tags with them.
#pragma once

#include <array>
#include <string_view>
#include <variant>

#include "bridge/records.hpp"

namespace bridge::internal {

inline constexpr std::array<std::string_view, 9> kCommandVariantNames = {
    "OpenDatabase", "CloseHandle",       "AcquireConnection", "ExecuteSql",    "ExecuteBatch",
    "Disconnect",   "SubscribeToStream", "UnsubscribeAll",    "GetSyncStatus",
};
static_assert(kCommandVariantNames.size() == std::variant_size_v<Command>);

}  // namespace bridge::internal
