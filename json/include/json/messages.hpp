// The texts of every reader of the system, built in one place.
//
// A reader that rejects a value says what it found and what it wanted:
//   invalid_type(found_integer(5), "a string")   -> "invalid type: integer `5`, expected a string"
//   missing_field("bucket")                      -> "missing field `bucket`"
//   unknown_variant("put", kOpNames)             -> "unknown variant `put`, expected one of `CLEAR`, ..."
// The JSON reader adds the position; the binary sync-line reader uses the same texts with
// FloatStyle::kPlain for the floats it describes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "json/error.hpp"

namespace json {

// Short names of the number types, chosen once for every reader of the project. `size_t` is the
// name of an index or a length; on this platform it is the same C++ type as uint64_t, so it has no
// type_name<> of its own.
template <class T>
constexpr std::string_view type_name() = delete;
template <>
constexpr std::string_view type_name<std::int32_t>() {
  return "int32_t";
}
template <>
constexpr std::string_view type_name<std::int64_t>() {
  return "int64_t";
}
template <>
constexpr std::string_view type_name<std::uint16_t>() {
  return "uint16_t";
}
template <>
constexpr std::string_view type_name<std::uint32_t>() {
  return "uint32_t";
}
template <>
constexpr std::string_view type_name<std::uint64_t>() {
  return "uint64_t";
}
template <>
constexpr std::string_view type_name<double>() {
  return "double";
}
inline constexpr std::string_view kIndexTypeName = "size_t";

// Expected texts shared by many records.
inline constexpr std::string_view kExpectString = "a string";
inline constexpr std::string_view kExpectBorrowedString = "a borrowed string";
inline constexpr std::string_view kExpectBoolean = "a boolean";
inline constexpr std::string_view kExpectSequence = "a sequence";
inline constexpr std::string_view kExpectUnit = "unit";
inline constexpr std::string_view kExpectNewtypeVariant = "newtype variant";
inline constexpr std::string_view kExpectStructVariant = "struct variant";
inline constexpr std::string_view kExpectFewerElements = "fewer elements in array";
inline constexpr std::string_view kExpectSingleKeyMap = "map with a single key";
inline constexpr std::string_view kExpectStringOrMap = "string or map";

// Found-value descriptions without a value of their own.
inline constexpr std::string_view kFoundNull = "null";
inline constexpr std::string_view kFoundSequence = "sequence";
inline constexpr std::string_view kFoundMap = "map";
inline constexpr std::string_view kFoundUnitVariant = "unit variant";
inline constexpr std::string_view kFoundUnitValue = "unit value";
inline constexpr std::string_view kFoundByteArray = "byte array";

// How a float is written.
enum class FloatStyle : std::uint8_t {
  // The fewest digits that read back to the same double. Plain decimal with at least one digit
  // after the point when 1e-5 <= |x| < 1e16 (1000.0, -0.0, 0.00001), otherwise exponent form
  // without a plus sign (1e16, 1.5e-7, -2.5e300). The JSON writer and the JSON readers' messages.
  kShortest,
  // The same digits, never in exponent form (1e16 is 10000000000000000.0, 1.5e-7 is
  // 0.00000015); ".0" is added when the text has no point. The binary reader's messages.
  kPlain,
};

// Non-finite values are written inf, -inf and NaN in either style (JSON text cannot hold them).
std::string format_float(double x, FloatStyle style);
void append_float(std::string& out, double x, FloatStyle style);

// Appends `text` as a JSON string: between double quotes, with the quotation mark and the
// backslash preceded by a backslash, \b \t \n \f \r for those controls, \u00XX (lower-case hex)
// for the other bytes below 0x20, everything else unchanged. A byte sequence that is not UTF-8
// is written as U+FFFD, so the result is always valid JSON text.
void append_quoted(std::string& out, std::string_view text);

std::string found_boolean(bool b);                                            // boolean `true`
std::string found_integer(std::uint64_t n);                                   // integer `18446744073709551615`
std::string found_integer(std::int64_t n);                                    // integer `-5`
std::string found_float(double x, FloatStyle style = FloatStyle::kShortest);  // floating point `1.5`
std::string found_string(std::string_view text);  // string "a\"b" (escaped as append_quoted)

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// The known names in their declared order: one after "expected ", two joined by " or ", more
// after "one of " joined by ", ", each between backquotes.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> known);

// "struct Column" and "struct Column with 2 elements" ("with 1 element" for one).
std::string struct_expected(std::string_view record);
std::string struct_with_elements(std::string_view record, std::size_t fields);

// The decimal integer parse shared by every reader of operation ids and write checkpoints: an
// optional "+" or "-", then one or more ASCII digits and nothing else, read left to right. Fails
// with "cannot parse integer from empty string", "invalid digit found in string", "number too
// large to fit in target type" or "number too small to fit in target type" (no position).
Result<std::int64_t> parse_decimal_int64(std::string_view text);

}  // namespace json
