/*
 * Turns a JSON array of table names into a set, refusing the whole text with a JsonConversion
 * error if it does not parse, is not an array or holds anything but strings.
 */
#include "db/changed_tables.hpp"

#include <string>

#include "json/value.hpp"

namespace ostrel::client::detail {

Result<TableSet> read_changed_table_names(std::string_view text) {
  json::Result<json::Value> value = json::parse_value(text);
  if (!value) return std::unexpected(json_conversion_error(value.error()));
  if (value->kind() != json::ValueKind::kArray) {
    return std::unexpected(
        json_conversion_error(json::Error("invalid type: " + json::describe(*value) + ", expected a sequence")));
  }
  TableSet names;
  for (const json::Value& item : value->array()) {
    if (item.kind() != json::ValueKind::kString) {
      return std::unexpected(
          json_conversion_error(json::Error("invalid type: " + json::describe(item) + ", expected a string")));
    }
    // Repeated names collapse here; "[]" gives an empty set, not an error.
    names.insert(item.string());
  }
  return names;
}

}  // namespace ostrel::client::detail
