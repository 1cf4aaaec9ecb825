// The JSON array of table names that "SELECT ostrel_update_hooks('get')" returns.
#pragma once

#include <string_view>

#include "ostrel/sql.hpp"
#include "ostrel/watch.hpp"

namespace ostrel::client::detail {

// JsonConversion unless the text is one JSON array of strings.
Result<TableSet> read_changed_table_names(std::string_view text);

}  // namespace ostrel::client::detail
