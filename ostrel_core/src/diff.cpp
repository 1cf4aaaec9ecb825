// ostrel_diff: the members of a row that an update changed, for PATCH entries of the queue.
//
//   ostrel_diff('{"a":1,"b":2}', '{"a":1,"c":3}')   -> {"b":null,"c":3}
//
// A member whose value is null counts as absent on both sides; numbers are equal only when both are
// integers or both are floats of the same value (1 and 1.0 differ).
#include <string>
#include <string_view>
#include <vector>

#include "functions.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace ostrel::core {
namespace {

std::string_view argument_text(sqlite3_value* v) {
  const unsigned char* text = sqlite3_value_text(v);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

json::Object without_nulls(const json::Object& object) {
  std::vector<json::Member> kept;
  for (const json::Member& member : object) {
    if (!member.value.is_null()) kept.push_back(member);
  }
  return json::Object::from_members(std::move(kept));
}

}  // namespace

CoreResult<std::string> diff_objects(std::string_view old_text, std::string_view new_text) {
  auto new_value = json::parse_value(new_text);
  if (!new_value) return fail(error_invalid_argument_json(new_value.error()));
  auto old_value = json::parse_value(old_text);
  if (!old_value) return fail(error_invalid_argument_json(old_value.error()));
  if (old_value->kind() != json::ValueKind::kObject || new_value->kind() != json::ValueKind::kObject) {
    return fail(error_invalid_argument("expected two JSON objects"));
  }
  const json::Object old_members = without_nulls(old_value->object());
  const json::Object new_members = without_nulls(new_value->object());

  std::vector<json::Member> changed;
  for (const json::Member& member : new_members) {
    const json::Value* before = old_members.find(member.key);
    if (before == nullptr || !(*before == member.value)) changed.push_back(member);
  }
  for (const json::Member& member : old_members) {
    if (new_members.find(member.key) == nullptr) changed.push_back({member.key, json::Value()});
  }
  return json::to_json(json::Value(json::Object::from_members(std::move(changed))));
}

void sql_diff(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  auto diff = diff_objects(argument_text(argv[0]), argument_text(argv[1]));
  if (!diff) return report_function_error(ctx, "ostrel_diff", std::move(diff).error());
  sqlite3_result_text64(ctx, diff->data(), diff->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  sqlite3_result_subtype(ctx, kJsonSubtype);
}

}  // namespace ostrel::core
