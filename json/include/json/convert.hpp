// Converting a json::Value into the types of a record, with the same messages as the reader but
// without a position (the value has none). For values read from one text and converted later: the
// arguments of a native command, the commands of the database bridge.
//
//   json::Result<std::uint16_t> port = json::get_int<std::uint16_t>(*args.find("printerPort"));
//   // 65536: "invalid value: integer `65536`, expected uint16_t"
//
// Records convert with the shapes of json/record.hpp. In the object form the members are visited in
// ascending byte order of their keys (the order of the Value), members of other keys are ignored,
// then the first absent required field in declared order fails with "missing field `x`". In the
// array form the elements present are converted in order, then a short array fails with "invalid
// length <count>, expected struct <Name> with <N> elements" and a long one, after the fields have
// been converted, with "invalid length <count>, expected fewer elements in array". With
// ArrayForm::kDefaultsAtEnd a short array fails only when a required field is missing, naming its
// position.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <type_traits>

#include "json/error.hpp"
#include "json/internal/function_ref.hpp"
#include "json/messages.hpp"
#include "json/number.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace json {

Result<std::string_view> get_string(const Value& v, std::string_view expected = kExpectString);
Result<bool> get_bool(const Value& v, std::string_view expected = kExpectBoolean);
Result<double> get_double(const Value& v, std::string_view expected = type_name<double>());
Result<std::span<const Value>> get_array(const Value& v, std::string_view expected = kExpectSequence);
Result<const Object*> get_object(const Value& v, std::string_view expected);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<T> get_int(const Value& v, std::string_view expected = type_name<T>()) {
  if (v.kind() != ValueKind::kNumber) return fail(invalid_type(describe(v), expected));
  return number_to_int<T>(v.number(), expected);
}
inline Result<std::size_t> get_index(const Value& v) { return get_int<std::size_t>(v, kIndexTypeName); }

using ValueFieldReader = internal::FunctionRef<Status(std::size_t field, const Value& value)>;
Status convert_record(const Value& v, const RecordShape& shape, ValueFieldReader on_field);

// An externally tagged enum held in a Value: a string is the bare form (no payload); an object
// must hold exactly one member ("invalid value: map, expected map with a single key"); any other
// value fails with "invalid type: <it>, expected string or map".
struct VariantRef {
  std::string_view name;
  const Value* payload = nullptr;  // null for the bare form
};
Result<VariantRef> get_variant(const Value& v);

}  // namespace json
