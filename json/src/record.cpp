/*
 * Reads a JSON object or array into fields that a RecordShape describes, and matches variant names
 * against a list. read_record peeks at the kind of value and hands over to read_object, which
 * finds fields by name, or to read_array, which takes them by position. Both call on_field with
 * the index of the field while the reader stands at its value, so the callback has to consume that
 * value. Errors pass straight up.
 */
#include "json/record.hpp"

#include <cassert>
#include <cstdint>
#include <string>

#include "base/try.hpp"

namespace json {
namespace {

constexpr std::size_t kNoField = static_cast<std::size_t>(-1);

std::size_t find_field(const RecordShape& shape, std::string_view key) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == key) return i;
  }
  return kNoField;
}

std::string type_expected(const RecordShape& shape) {
  if (!shape.type_expected.empty()) return std::string(shape.type_expected);
  return struct_expected(shape.name);
}

Status read_object(Reader& r, const RecordShape& shape, FieldReader on_field, UnknownMemberReader on_unknown) {
  QUORVEL_TRY(r.begin_object(kFoundMap));
  // Bit i is set once field i has been met. It serves both to refuse a repeated key and, after the
  // loop, to find required fields that never came.
  std::uint64_t seen = 0;
  while (true) {
    auto key = r.next_key();
    if (!key) return std::unexpected<Error>(std::move(key).error());
    // An empty optional marks the end of the object, as opposed to a failed result.
    if (!*key) break;
    const StringToken token = **key;
    std::size_t field = find_field(shape, token.text);
    if (field == kNoField) {
      if (token.escaped) {
        // The decoded key lives in the reader's scratch, which the value may overwrite.
        const std::string copy(token.text);
        QUORVEL_TRY(on_unknown(StringToken{copy, true}, r));
      } else {
        QUORVEL_TRY(on_unknown(token, r));
      }
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << field;
    if (seen & bit) return r.fail(duplicate_field(shape.fields[field].name));
    seen |= bit;
    QUORVEL_TRY(on_field(field, r));
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].presence == Presence::kRequired && !(seen & (std::uint64_t{1} << i))) {
      return r.fail(missing_field(shape.fields[i].name));
    }
  }
  return {};
}

// Position i in the array is field i of the shape, so the order of shape.fields is part of the
// accepted format.
Status read_array(Reader& r, const RecordShape& shape, FieldReader on_field) {
  QUORVEL_TRY(r.begin_array());
  const std::size_t count = shape.fields.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto more = r.next_element();
    if (!more) return std::unexpected<Error>(std::move(more).error());
    if (*more) {
      QUORVEL_TRY(on_field(i, r));
      continue;
    }
    // The array has closed before field i.
    std::size_t missing = i;
    // Fields that aren't required may be left off the end. If the array closes before field 1 and
    // field 2 is the first required one from there, the length reported is 2.
    if (shape.array_form == ArrayForm::kDefaultsAtEnd) {
      while (missing < count && shape.fields[missing].presence != Presence::kRequired) ++missing;
      if (missing == count) return {};
    }
    return r.fail(invalid_length(missing, struct_with_elements(shape.name, count)));
  }
  return r.end_array();
}

}  // namespace

Status read_record(Reader& r, const RecordShape& shape, FieldReader on_field, UnknownMemberReader on_unknown) {
  // seen has one bit per field, and shifting by 64 or more would be undefined.
  assert(shape.fields.size() <= 64);
  auto kind = r.peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  if (*kind == ValueKind::kObject) return read_object(r, shape, on_field, on_unknown);
  if (*kind == ValueKind::kArray && shape.array_form != ArrayForm::kNone) {
    return read_array(r, shape, on_field);
  }
  return r.reject(type_expected(shape));
}

Status read_record(Reader& r, const RecordShape& shape, FieldReader on_field) {
  auto skip = [](StringToken, Reader& reader) { return reader.skip(); };
  return read_record(r, shape, on_field, skip);
}

Result<std::size_t> match_variant(std::string_view name, std::span<const std::string_view> known) {
  for (std::size_t i = 0; i < known.size(); ++i) {
    if (known[i] == name) return i;
  }
  return fail(unknown_variant(name, known));
}

Result<std::size_t> read_unit_variant(Reader& r, std::span<const std::string_view> known) {
  auto head = r.begin_variant();
  if (!head) return std::unexpected<Error>(std::move(head).error());
  auto index = r.located(match_variant(head->name.text, known));
  if (!index) return index;
  // A variant without payload is complete after its name; end_variant belongs to the payload form.
  if (head->has_payload) {
    QUORVEL_TRY(r.read_null(kExpectUnit));
    QUORVEL_TRY(r.end_variant());
  }
  return index;
}

}  // namespace json
