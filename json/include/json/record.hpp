// Reading records, lists of records and enums on a json::Reader, with the system's messages.
//
// A record is described once by its shape: its name (for "struct Column" and "struct Column with
// 2 elements"), its fields in declared order, and which array form it accepts. The walker reads
// the object or array, calls back for each field's value, and does the checks every record shares:
//
//   struct IndexedColumn { std::string name; bool ascending = false; std::string type; };
//
//   enum class IndexedColumnField : std::uint8_t { kName, kAscending, kType };
//
//   json::Result<IndexedColumn> read_indexed_column(json::Reader& r) {
//     using F = IndexedColumnField;
//     static constexpr auto kFields = json::named_fields<F>(
//         {{F::kName, "name"}, {F::kAscending, "ascending"}, {F::kType, "type"}});
//     static constexpr json::RecordShape kShape{"IndexedColumn", kFields,
//                                               json::ArrayForm::kDefaultsAtEnd};
//     IndexedColumn c;
//     QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
//       switch (kFields.id(field)) {
//         case F::kName: return in.read(c.name);
//         case F::kAscending: return in.read(c.ascending);
//         case F::kType: return in.read(c.type);
//       }
//       std::unreachable();
//     }));
//     return c;
//   }
//
// The walkers hand over a field's position in the array. A reader names its fields with an enum
// whose enumerators, in order, are those positions, and builds the array with named_fields, which
// refuses at compile time an entry that does not name the enumerator of its position: reordering
// the array or the enum alone does not compile, so a value cannot reach another field's target.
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

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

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

// One field of a record whose fields an enum E names.
template <class E>
struct NamedField {
  E id;
  std::string_view name;
  Presence presence = Presence::kRequired;
};

// A record's fields in declared order, each the field its enumerator of E names. It stands wherever
// the fields are asked for as a span.
template <class E, std::size_t N>
class FieldTable {
 public:
  // The enumerator of the field at `position` (a position the walker hands over).
  static constexpr E id(std::size_t position) { return static_cast<E>(position); }

  constexpr std::span<const Field> fields() const { return fields_; }
  constexpr operator std::span<const Field>() const { return fields_; }

  // The same fields but for the presence of the one `id` names: for a record whose forms differ
  // in what they require.
  consteval FieldTable with_presence(E id, Presence presence) const {
    FieldTable table = *this;
    table.fields_[static_cast<std::size_t>(id)].presence = presence;
    return table;
  }

 private:
  template <class F, std::size_t M>
  friend consteval FieldTable<F, M> named_fields(const NamedField<F> (&named)[M]);

  std::array<Field, N> fields_{};
};

// REQUIRES: named[i].id is E's enumerator of value i, for every i (checked while compiling).
template <class E, std::size_t N>
consteval FieldTable<E, N> named_fields(const NamedField<E> (&named)[N]) {
  static_assert(std::is_enum_v<E>);
  FieldTable<E, N> table;
  for (std::size_t i = 0; i < N; ++i) {
    // Not a constant expression, so the table does not compile.
    if (static_cast<std::size_t>(named[i].id) != i) throw "field out of its enumerator's position";
    table.fields_[i] = Field{named[i].name, named[i].presence};
  }
  return table;
}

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
Status read_record(Reader& r, const RecordShape& shape, FieldReader on_field, UnknownMemberReader on_unknown);

// The position of `name` in `known`, or "unknown variant `name`, expected ..." (no position;
// place it with Reader::locate).
Result<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> known);

// An enum whose variants carry nothing, given as the string of a name or as the object with one
// member of that name whose value is null (else "invalid type: ..., expected unit"). Names are
// compared after their escapes are resolved. Gives the variant's position in `known`.
Result<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> known);

}  // namespace json
