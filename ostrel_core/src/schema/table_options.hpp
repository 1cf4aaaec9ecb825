// The members a Table or RawTable holds while its object is read, and the options taken from
// them once it has ended.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "schema/schema.hpp"

namespace ostrel::core {

struct HeldMember {
  std::string key;
  bool escaped = false;  // the key was written with a JSON escape
  json::Value value;
};

// Reads the member's value (counting its nesting) and keeps it, in document order.
json::Status hold_member(json::StringToken key, json::Reader& reader, std::vector<HeldMember>& held);

// The table options from the held members: include_old first, then the flag keys in document
// order (the last occurrence of a flag decides); every other member is dropped. A held member
// whose key was written with an escape fails, as does a second include_old. Errors have no
// position; the caller places them.
json::Result<TableOptions> read_table_options(const std::vector<HeldMember>& held);

// include_old as a schema writes it: true for all columns, an array of column names, or false
// for none. Any other value fails expecting "an array of columns, or true".
json::Result<std::optional<IncludeOld>> content_to_include_old(const json::Value& value);

}  // namespace ostrel::core
