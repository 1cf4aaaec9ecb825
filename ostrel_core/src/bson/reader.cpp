/*
 * Turns BSON elements into typed values, wording mismatches with the JSON form's own message
 * helpers. next_element() yields an element's type and name and leaves the parser at its value;
 * the caller then passes that type to one reader, which must consume the value before
 * next_element() is called again. Readers check the type first and the range or content second.
 * Malformed bytes keep the parser's error and offset, while a well-formed value that does not suit
 * becomes a "custom" error without an offset.
 */
#include "bson/reader.hpp"

#include <utility>

namespace ostrel::core::bson {
namespace {

constexpr std::string_view kExpectInt64 = json::type_name<std::int64_t>();
constexpr std::string_view kExpectInt32 = json::type_name<std::int32_t>();
constexpr std::string_view kExpectIndex = json::kIndexTypeName;

// A read that failed passes its own error on, and `format` is not called.
template <class T, class Format>
Result<std::string> describe_read(Result<T>&& read, Format format) {
  QUORVEL_TRY_ASSIGN(T value, std::move(read));
  return format(value);
}

// Returns the position in `names`, by exact comparison, so callers must keep that list in the
// order their indexes stand for.
Result<std::size_t> pick_variant(std::string_view name, std::span<const std::string_view> names) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return custom_error(json::unknown_variant(name, names));
}

// The document form of an enum: the document, read up to its first element, whose name is the
// variant's.
struct VariantDocument {
  Parser body;
  Element first;
};

// Moves `p` past the whole document at once; the returned body is a separate parser, left at the
// value of the first element.
Result<VariantDocument> read_variant_document(Parser& p, ElementType t) {
  // The type is shown as its number, and its value is not consumed: an int32 gives "expected enum,
  // got 16".
  if (t != ElementType::kDocument) return error_at(p, "expected enum, got " + std::to_string(static_cast<int>(t)));
  QUORVEL_TRY_ASSIGN(Parser body, p.read_document());
  QUORVEL_TRY_ASSIGN(const std::optional<Element> first, next_element(body));
  // An empty document has no name to choose a variant by.
  if (!first) return error_at(body, "unexpected end of document for enum variant");
  return VariantDocument{body, *first};
}

}  // namespace

std::unexpected<Error> custom_error(std::string message) {
  return std::unexpected(Error{"custom " + message, std::nullopt});
}

// The offset is where the parser stands now, which may be past the bytes that caused the error.
std::unexpected<Error> error_at(const Parser& p, std::string text) {
  return std::unexpected(Error{std::move(text), p.offset()});
}

// Consumes the value in order to describe it, so a malformed value yields its read error instead
// of a description. Documents and arrays are named by kind, without looking at their elements.
Result<std::string> describe_value(Parser& p, ElementType t) {
  switch (t) {
    case ElementType::kDouble:
      return describe_read(p.read_double(), [](double x) { return json::found_float(x, json::FloatStyle::kPlain); });
    case ElementType::kString:
      return describe_read(p.read_string(), [](std::string_view s) { return json::found_string(s); });
    case ElementType::kDocument:
      return describe_read(p.read_document(), [](const Parser&) { return std::string(json::kFoundMap); });
    case ElementType::kArray:
      return describe_read(p.read_document(), [](const Parser&) { return std::string(json::kFoundSequence); });
    case ElementType::kBinary:
      return describe_read(p.read_binary(), [](auto) { return std::string(json::kFoundByteArray); });
    case ElementType::kObjectId:
      return describe_read(p.read_object_id(), [](auto) { return std::string(json::kFoundByteArray); });
    case ElementType::kUndefined:
    case ElementType::kNull: return std::string(json::kFoundUnitValue);
    case ElementType::kBoolean: return describe_read(p.read_bool(), [](bool b) { return json::found_boolean(b); });
    case ElementType::kDateTime:
    case ElementType::kTimestamp:
      return describe_read(p.read_u64(), [](std::uint64_t n) { return json::found_integer(n); });
    case ElementType::kInt32:
      return describe_read(p.read_i32(), [](std::int32_t n) { return json::found_integer(std::int64_t{n}); });
    case ElementType::kInt64: return describe_read(p.read_i64(), [](std::int64_t n) { return json::found_integer(n); });
  }
  return std::string(json::kFoundUnitValue);
}

// When the value itself cannot be read, that error is returned in place of the type mismatch. The
// plain std::unexpected result lets readers of different result types return it directly.
std::unexpected<Error> wrong_type(Parser& p, ElementType t, std::string_view expected) {
  QUORVEL_TRY_ASSIGN(const std::string found, describe_value(p, t));
  return custom_error(json::invalid_type(found, expected));
}

// Date-times and timestamps count as integers; doubles do not, so 3.0 is a wrong type even where 3
// would do.
bool is_integer(ElementType t) {
  return t == ElementType::kInt32 || t == ElementType::kInt64 || t == ElementType::kDateTime ||
         t == ElementType::kTimestamp;
}

// Call this after is_integer(): types other than the two signed ones fall into the last branch and
// are read as 8 unsigned bytes. is_unsigned tells which member holds the value. Eight 0xFF bytes
// are -1 as an int64 but 18446744073709551615 as a timestamp.
Result<Integer> read_integer(Parser& p, ElementType t) {
  Integer n;
  if (t == ElementType::kInt32) {
    QUORVEL_TRY_ASSIGN(n.signed_value, p.read_i32());
  } else if (t == ElementType::kInt64) {
    QUORVEL_TRY_ASSIGN(n.signed_value, p.read_i64());
  } else {
    QUORVEL_TRY_ASSIGN(n.unsigned_value, p.read_u64());
    n.is_unsigned = true;
  }
  return n;
}

std::string describe_integer(const Integer& n) {
  return n.is_unsigned ? json::found_integer(n.unsigned_value) : json::found_integer(n.signed_value);
}

// Each form is compared within its own signedness, so a negative number is never converted to a
// large unsigned one. 2147483648 fails in both forms.
bool fits_int32(const Integer& n) {
  return n.is_unsigned ? n.unsigned_value <= 2147483647u
                       : n.signed_value >= -2147483648LL && n.signed_value <= 2147483647LL;
}

// Accepts binary data and object ids as text when their bytes are valid UTF-8. `out` is assigned
// after the checks, so a failure leaves it unchanged.
Status read_text(Parser& p, ElementType t, std::string& out) {
  if (t == ElementType::kString) {
    QUORVEL_TRY_ASSIGN(const std::string_view s, p.read_string());
    out.assign(s);
    return {};
  }
  if (t == ElementType::kBinary || t == ElementType::kObjectId) {
    QUORVEL_TRY_ASSIGN(const std::span<const std::uint8_t> b,
                       t == ElementType::kBinary ? p.read_binary() : p.read_object_id());
    // The exact UTF-8 fault is dropped here; the message says just that a byte array was found
    // where a string was expected.
    if (utf8_error(b)) return custom_error(json::invalid_value(json::kFoundByteArray, json::kExpectString));
    out.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  }
  return wrong_type(p, t, json::kExpectString);
}

Status read_optional_text(Parser& p, ElementType t, std::optional<std::string>& out) {
  return read_nullable(p, t, out, read_text);
}

Status read_bool(Parser& p, ElementType t, bool& out) {
  // Integers are not converted: an int32 of 1 is a wrong type, not true.
  if (t != ElementType::kBoolean) return wrong_type(p, t, json::kExpectBoolean);
  QUORVEL_TRY_ASSIGN(out, p.read_bool());
  return {};
}

// A non-integer is reported as an invalid type, while an integer out of range is an invalid value
// that shows the number. An int64 of 7 is accepted, since the value matters and not its stored
// width.
Result<std::int32_t> read_int32(Parser& p, ElementType t) {
  if (!is_integer(t)) return wrong_type(p, t, kExpectInt32);
  QUORVEL_TRY_ASSIGN(const Integer n, read_integer(p, t));
  if (!fits_int32(n)) return custom_error(json::invalid_value(describe_integer(n), kExpectInt32));
  return n.is_unsigned ? static_cast<std::int32_t>(n.unsigned_value) : static_cast<std::int32_t>(n.signed_value);
}

// Unsigned values pass over their full 64-bit range; signed ones are refused below zero, before
// the cast could turn -1 into a huge index.
Result<std::uint64_t> read_index(Parser& p, ElementType t) {
  if (!is_integer(t)) return wrong_type(p, t, kExpectIndex);
  QUORVEL_TRY_ASSIGN(const Integer n, read_integer(p, t));
  if (n.is_unsigned) return n.unsigned_value;
  if (n.signed_value < 0) return custom_error(json::invalid_value(describe_integer(n), kExpectIndex));
  return static_cast<std::uint64_t>(n.signed_value);
}

// Null clears `out`, but an undefined value is not treated as null here and ends as a wrong type.
Status read_optional_int64(Parser& p, ElementType t, std::optional<std::int64_t>& out) {
  if (t == ElementType::kNull) {
    out.reset();
    return {};
  }
  if (!is_integer(t)) return wrong_type(p, t, kExpectInt64);
  QUORVEL_TRY_ASSIGN(const Integer n, read_integer(p, t));
  if (n.is_unsigned) {
    // Date-times and timestamps arrive unsigned, so those above the int64 maximum are refused
    // instead of wrapping to a negative number.
    if (n.unsigned_value > 9223372036854775807u)
      return custom_error(json::invalid_value(describe_integer(n), kExpectInt64));
    out = static_cast<std::int64_t>(n.unsigned_value);
  } else {
    out = n.signed_value;
  }
  return {};
}

// An empty optional means the document has ended and its final 0 is consumed. Asking once more
// would fail with "unexpected end of file". The name is a view into the line.
Result<std::optional<Element>> next_element(Parser& p) {
  QUORVEL_TRY_ASSIGN(const bool end, p.at_document_end());
  if (end) return std::optional<Element>();
  QUORVEL_TRY_ASSIGN(const ElementType t, p.read_element_type());
  QUORVEL_TRY_ASSIGN(const std::string_view k, p.read_key());
  return std::optional<Element>(Element{t, k});
}

Result<std::size_t> read_unit_variant(Parser& p, ElementType t, std::span<const std::string_view> names) {
  if (t == ElementType::kString) {
    QUORVEL_TRY_ASSIGN(const std::string_view s, p.read_string());
    return pick_variant(s, names);
  }
  QUORVEL_TRY_ASSIGN(const VariantDocument doc, read_variant_document(p, t));
  // The name is checked first, so an unknown variant is reported as such before the document form
  // is refused.
  QUORVEL_TRY(pick_variant(doc.first.name, names));
  // A unit enum has no document form (JSON's one-member object).
  return error_at(doc.body, "expected a string value");
}

// Expects a document whose first element is named after the variant and holds its value. With the
// names "a" and "b", {"b": 5} gives index 1, a body standing at the 5 and that value's type. The
// value is still unread, and elements after it are not examined here.
Result<VariantValue> read_newtype_variant(Parser& p, ElementType t, std::span<const std::string_view> names) {
  if (t == ElementType::kString) {
    QUORVEL_TRY_ASSIGN(const std::string_view s, p.read_string());
    // A bare string carries no value, so even a known name fails; an unknown one gets the
    // unknown-variant message instead.
    QUORVEL_TRY(pick_variant(s, names));
    return custom_error(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  }
  QUORVEL_TRY_ASSIGN(const VariantDocument doc, read_variant_document(p, t));
  QUORVEL_TRY_ASSIGN(const std::size_t index, pick_variant(doc.first.name, names));
  return VariantValue{index, doc.body, doc.first.type};
}

}  // namespace ostrel::core::bson
