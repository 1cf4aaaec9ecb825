// Reading records, lists of records and enums on a json::Reader, with the system's messages.
//
// A record is described once by its shape: its name (for "struct Column" and "struct Column with
// 2 elements"), its fields in declared order, and which array form it accepts. The walker reads
// the object or array, calls back for each field's value, and does the checks every record shares:
//
//   struct IndexedColumn { std::string name; bool ascending = false; std::string type; };
//
//   json::Result<IndexedColumn> read_indexed_column(json::Reader& r) {
//     static constexpr json::Field kFields[] = {{"name"}, {"ascending"}, {"type"}};
//     static constexpr json::RecordShape kShape{"IndexedColumn", kFields,
//                                               json::ArrayForm::kDefaultsAtEnd};
//     IndexedColumn c;
//     QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
//       switch (field) {
//         case 0: return in.read(c.name);
//         case 1: return in.read(c.ascending);
//         default: return in.read(c.type);
//       }
//     }));
//     return c;
//   }
//
// Object form: members in any order; keys are matched after their escapes are resolved; a field
// may stand once ("duplicate field `x`", checked when its key is read, before the value, so a
// second null counts too); members of other keys go to `on_unknown` (default: skipped, their
// nesting not counted); when the object closes, the first absent required field in declared
// order fails with "missing field `x`". Absent optional fields keep whatever the callback's target
// held before (their default).
//
// Array form: the values in declared order, then the array must end ("trailing characters", or
// "trailing comma"). What a short array means is the shape's ArrayForm.
//
// Any other value fails with "invalid type: <it>, expected struct <Name>" (or the shape's own
// expected text).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/try.hpp"
#include "json/error.hpp"
#include "json/internal/function_ref.hpp"
#include "json/messages.hpp"
#include "json/reader.hpp"

namespace json {

enum class Presence : std::uint8_t {
  kRequired,
  kOptional,  // may be absent; its target keeps its default
};

struct Field {
  std::string_view name;
  Presence presence = Presence::kRequired;
};

enum class ArrayForm : std::uint8_t {
  // Object form only; an array is a wrong type.
  kNone,
  // When the array ends early the remaining optional fields keep their defaults; the first
  // remaining required field fails with "invalid length <its position>, expected struct <Name>
  // with <N> elements". The engine's readers.
  kDefaultsAtEnd,
  // Every field must have its value (an optional one may be null); a short array fails with
  // "invalid length <count>, expected struct <Name> with <N> elements". The client's readers, and
  // the records read from a Value (json/convert.hpp), which also refuse a longer array with
  // "invalid length <count>, expected fewer elements in array".
  kAllFields,
};

struct RecordShape {
  std::string_view name;
  std::span<const Field> fields;  // at most 64
  ArrayForm array_form = ArrayForm::kNone;
  // Replaces "struct <Name>" in the wrong-type message when not empty ("struct variant").
  std::string_view type_expected = {};
};

using FieldReader = internal::FunctionRef<Status(std::size_t field, Reader& reader)>;
// Called for a member whose key the record does not define; it must read or skip the value. The
// key's view stays valid for the whole call.
using UnknownMemberReader = internal::FunctionRef<Status(StringToken key, Reader& reader)>;

Status read_record(Reader& r, const RecordShape& shape, FieldReader on_field);
Status read_record(Reader& r, const RecordShape& shape, FieldReader on_field,
                   UnknownMemberReader on_unknown);

// The position of `name` in `known`, or "unknown variant `name`, expected ..." (no position;
// place it with Reader::locate).
Result<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> known);

// An enum whose variants carry nothing, given as the string of a name or as the object with one
// member of that name whose value is null (else "invalid type: ..., expected unit"). Names are
// compared after their escapes are resolved. Gives the variant's position in `known`.
Result<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> known);

}  // namespace json
