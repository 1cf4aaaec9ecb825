// Reading values, lists, records and enums of a BSON document on a bson::Parser, with the
// system's messages: the layer under the binary sync line (sync/binary_line.cpp), as
// json/record.hpp is the layer under the text line.
//
//   bson::Status read_column(bson::Parser& p, bson::ElementType t, Column& c) {
//     return bson::read_record(p, t, kColumnShape,
//                              [&](std::size_t field, bson::Parser& in, bson::ElementType et) {
//                                switch (kColumnFields.id(field)) {
//                                  case ColumnField::kName: return bson::read_text(in, et, c.name);
//                                  case ColumnField::kType: return bson::read_text(in, et, c.type);
//                                }
//                                std::unreachable();
//                              });
//   }
//
// Each value reader is handed the parser of the enclosing document, positioned at the value, and
// the element's type. It reads the value when the type fits; otherwise it reads the value just
// far enough to describe it in the "invalid type" message (a nested document's size is checked
// before it is called a map, as a string's UTF-8 is).
//
// Failures of the parser carry the offset where they were found; the messages of these readers
// ("invalid type: ...", "missing field `x`", ...) are "custom " messages without one, except the
// enum readers' own texts, which carry the offset of the enum.
//
// What the BSON forms accept, beside their JSON counterparts:
// - text: a string, or binary data or an ObjectId whose bytes are UTF-8;
// - integers: int32, int64, and date-times and timestamps as unsigned 64-bit values;
// - a record: a document (fields by name, in any order, others skipped, a repeated one refused
//   before its second value is read) or an array (fields by position; the end may stand only
//   where the last field is due, and that field must then be optional: a field after an early end
//   meets the end of the array). The shape's array_form is not consulted;
// - an enum: its name as a string, or a document whose first element is named by it (elements
//   after the first are never read); a unit enum refuses the document form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "bson/parser.hpp"
#include "json/messages.hpp"
#include "json/record.hpp"

namespace ostrel::core::bson {

// A "custom " failure of a reader, without an offset.
std::unexpected<Error> custom_error(std::string message);
// A failure at the parser's offset.
std::unexpected<Error> error_at(const Parser& p, std::string text);

// The value of type `t`, read and described as the messages name it ("a string \"x\"", "map").
Result<std::string> describe_value(Parser& p, ElementType t);
// Reads the value far enough to describe it: "invalid type: <it>, expected <expected>".
std::unexpected<Error> wrong_type(Parser& p, ElementType t, std::string_view expected);

// The integer types: int32, int64, date-time, timestamp.
bool is_integer(ElementType t);

// An integer widened: signed 32/64-bit, or unsigned (date-time, timestamp).
struct Integer {
  bool is_unsigned = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
};
// REQUIRES: is_integer(t).
Result<Integer> read_integer(Parser& p, ElementType t);
// The integer as the messages show it.
std::string describe_integer(const Integer& n);
// True when the integer is within the signed 32-bit range.
bool fits_int32(const Integer& n);

// Null is none (the target reset); any other value is read by `read(parser, type, value)`.
template <class T, class Read>
Status read_nullable(Parser& p, ElementType t, std::optional<T>& out, Read&& read) {
  if (t == ElementType::kNull) {
    out.reset();
    return {};
  }
  T value{};
  QUORVEL_TRY(read(p, t, value));
  out = std::move(value);
  return {};
}

Status read_text(Parser& p, ElementType t, std::string& out);
// Null is none.
Status read_optional_text(Parser& p, ElementType t, std::optional<std::string>& out);
Status read_bool(Parser& p, ElementType t, bool& out);
Result<std::int32_t> read_int32(Parser& p, ElementType t);
// An integer from 0 up.
Result<std::uint64_t> read_index(Parser& p, ElementType t);
// Null is none; an unsigned value above the signed range is refused.
Status read_optional_int64(Parser& p, ElementType t, std::optional<std::int64_t>& out);

struct Element {
  ElementType type;
  std::string_view name;  // a view into the line
};
// The next element of a document: its type and name, or nothing at the document's final 0 byte.
Result<std::optional<Element>> next_element(Parser& p);

// An array whose elements `read_element(parser, type)` reads one by one.
template <class ReadElement>
Status read_list(Parser& p, ElementType t, ReadElement&& read_element) {
  if (t != ElementType::kArray) return wrong_type(p, t, json::kExpectSequence);
  QUORVEL_TRY_ASSIGN(Parser inner, p.read_document());
  while (true) {
    QUORVEL_TRY_ASSIGN(const std::optional<Element> e, next_element(inner));
    if (!e) return {};
    QUORVEL_TRY(read_element(inner, e->type));
  }
}

// A list read whole into a vector that the records then share; `read_one(parser, type, item)`.
template <class T, class ReadOne>
Status read_shared_list(Parser& p, ElementType t, ReadOne&& read_one, std::shared_ptr<const std::vector<T>>& out) {
  std::vector<T> list;
  QUORVEL_TRY(read_list(p, t, [&](Parser& e, ElementType et) { return read_one(e, et, list.emplace_back()); }));
  out = std::make_shared<const std::vector<T>>(std::move(list));
  return {};
}

// A record of `shape`'s name and fields (at most 32), in the forms above. `read_field(position,
// parser, type)` reads the value of the field at that position of shape.fields.
template <class ReadField>
Status read_record(Parser& p, ElementType t, const json::RecordShape& shape, ReadField&& read_field) {
  const std::span<const json::Field> fields = shape.fields;
  const auto required = [&](std::size_t i) { return fields[i].presence == json::Presence::kRequired; };
  if (t != ElementType::kDocument && t != ElementType::kArray)
    return wrong_type(p, t, json::struct_expected(shape.name));
  QUORVEL_TRY_ASSIGN(Parser inner, p.read_document());
  if (t == ElementType::kArray) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      QUORVEL_TRY_ASSIGN(const std::optional<Element> e, next_element(inner));
      if (!e) {
        if (required(i))
          return custom_error(json::invalid_length(i, json::struct_with_elements(shape.name, fields.size())));
        continue;  // the default stays; a further field meets the end of the array
      }
      QUORVEL_TRY(read_field(i, inner, e->type));
    }
    return {};
  }
  std::uint32_t seen = 0;
  while (true) {
    QUORVEL_TRY_ASSIGN(const std::optional<Element> e, next_element(inner));
    if (!e) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != e->name) ++i;
    if (i == fields.size()) {
      QUORVEL_TRY(inner.skip_value(e->type));
      continue;
    }
    if ((seen & (1u << i)) != 0) return custom_error(json::duplicate_field(fields[i].name));
    seen |= 1u << i;
    QUORVEL_TRY(read_field(i, inner, e->type));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (required(i) && (seen & (1u << i)) == 0) return custom_error(json::missing_field(fields[i].name));
  return {};
}

// An enum whose variants carry nothing: its position in `names`. The document form is refused
// ("expected a string value") once its name is known.
Result<std::size_t> read_unit_variant(Parser& p, ElementType t, std::span<const std::string_view> names);

// An enum whose variants carry a value: its position in `names`, and where the value is (only in
// the document form; the string form is refused as a unit variant).
struct VariantValue {
  std::size_t index;
  Parser parser;  // positioned at the value
  ElementType type;
};
Result<VariantValue> read_newtype_variant(Parser& p, ElementType t, std::span<const std::string_view> names);

}  // namespace ostrel::core::bson
