// JSON in the tests: the members of what they get back (the development back end's logs and
// replies, the engine's answers), where a missing member, or one of another kind, reads as empty or
// -1; an object from a text the test wrote; and nesting deeper than the readers take.

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/convert.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace ostrel::client::testing {

inline const json::Value* member(const json::Value& value, std::string_view name) {
  return value.kind() == json::ValueKind::kObject ? value.object().find(name) : nullptr;
}

inline std::int64_t int_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found ? json::get_int<std::int64_t>(*found).value_or(-1) : -1;
}

inline std::string text_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found && found->kind() == json::ValueKind::kString ? found->string() : std::string();
}

// A member's JSON text ("" when missing): a stream's `user` is a number.
inline std::string json_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found ? json::to_json(*found) : std::string();
}

inline std::vector<json::Value> array_member(const json::Value& value, std::string_view name) {
  const json::Value* found = member(value, name);
  return found && found->kind() == json::ValueKind::kArray ? found->array() : std::vector<json::Value>{};
}

// The object of a JSON text that the test knows to be one.
inline json::Object object(std::string_view text) { return json::parse_value(text)->object(); }

// `depth` arrays, each inside the one before: "[[[]]]" for 3.
inline std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace ostrel::client::testing
