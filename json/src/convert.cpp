/*
 * Checks the kind of a parsed Value before giving access to its content, and describes the value
 * found when the kind is wrong. convert_record goes further: it matches an object's members or an
 * array's elements to the fields of a shape and passes each match to on_field by field index.
 * Strings, arrays, objects and variants come back as views or pointers into the given Value, which
 * must outlive them.
 */
#include "json/convert.hpp"

#include <cassert>
#include <cstdint>
#include <string>

#include "base/try.hpp"

namespace json {

Result<std::string_view> get_string(const Value& v, std::string_view expected) {
  if (v.kind() != ValueKind::kString) return fail(invalid_type(describe(v), expected));
  return std::string_view(v.string());
}

Result<bool> get_bool(const Value& v, std::string_view expected) {
  if (v.kind() != ValueKind::kBool) return fail(invalid_type(describe(v), expected));
  return v.boolean();
}

Result<double> get_double(const Value& v, std::string_view expected) {
  if (v.kind() != ValueKind::kNumber) return fail(invalid_type(describe(v), expected));
  return v.number().to_double();
}

Result<std::span<const Value>> get_array(const Value& v, std::string_view expected) {
  if (v.kind() != ValueKind::kArray) return fail(invalid_type(describe(v), expected));
  return std::span<const Value>(v.array());
}

Result<const Object*> get_object(const Value& v, std::string_view expected) {
  if (v.kind() != ValueKind::kObject) return fail(invalid_type(describe(v), expected));
  return &v.object();
}

// Object members are matched by name and array elements by position. Keys that match no field are
// ignored, and on_field is not called for an absent optional field, whose target keeps what the
// caller put there.
Status convert_record(const Value& v, const RecordShape& shape, ValueFieldReader on_field) {
  const std::size_t count = shape.fields.size();
  assert(count <= 64);
  if (v.kind() == ValueKind::kObject) {
    // Bit i is set once field i is met, which is why a shape may have at most 64 fields.
    std::uint64_t seen = 0;
    for (const Member& member : v.object()) {
      for (std::size_t i = 0; i < count; ++i) {
        if (shape.fields[i].name != member.key) continue;
        seen |= std::uint64_t{1} << i;
        QUORVEL_TRY(on_field(i, member.value));
        break;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (shape.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
        return fail(missing_field(shape.fields[i].name));
      }
    }
    return {};
  }
  if (v.kind() == ValueKind::kArray && shape.array_form != ArrayForm::kNone) {
    const auto& items = v.array();
    const std::size_t present = std::min(items.size(), count);
    // Elements are read before the length is judged, so a fault inside one is reported ahead of a
    // wrong length.
    for (std::size_t i = 0; i < present; ++i) QUORVEL_TRY(on_field(i, items[i]));
    if (items.size() > count) return fail(invalid_length(items.size(), kExpectFewerElements));
    if (items.size() < count) {
      std::size_t missing = items.size();
      // With three fields, one element and only field 2 required, the search moves from 1 to 2 and
      // the error gives length 2.
      if (shape.array_form == ArrayForm::kDefaultsAtEnd) {
        while (missing < count && shape.fields[missing].presence != Presence::kRequired) ++missing;
        if (missing == count) return {};
      }
      return fail(invalid_length(missing, struct_with_elements(shape.name, count)));
    }
    return {};
  }
  if (!shape.type_expected.empty()) return fail(invalid_type(describe(v), shape.type_expected));
  return fail(invalid_type(describe(v), struct_expected(shape.name)));
}

Result<VariantRef> get_variant(const Value& v) {
  if (v.kind() == ValueKind::kString) return VariantRef{v.string(), nullptr};
  if (v.kind() == ValueKind::kObject) {
    const Object& object = v.object();
    // An empty object fails here too.
    if (object.size() != 1) return fail(invalid_value(kFoundMap, kExpectSingleKeyMap));
    const Member& member = *object.begin();
    return VariantRef{member.key, &member.value};
  }
  return fail(invalid_type(describe(v), kExpectStringOrMap));
}

}  // namespace json
