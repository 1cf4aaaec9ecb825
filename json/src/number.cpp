/*
 * Describes numbers for error messages and fits them into an integer range, treating an integer
 * out of range as an invalid value and a float as an invalid type.
 */
#include "json/number.hpp"

namespace json {

std::string describe(const Number& n, FloatStyle style) {
  switch (n.kind()) {
    case Number::Kind::kUnsigned: return found_integer(n.unsigned_value());
    case Number::Kind::kNegative: return found_integer(n.negative_value());
    case Number::Kind::kFloat: break;
  }
  return found_float(n.float_value(), style);
}

// The range must include zero, since an unsigned number is compared with max alone and a negative
// one with min alone. For -128 to 127, 128 is an invalid value and the float 1.0 an invalid type.
Result<std::int64_t> number_to_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expected) {
  switch (n.kind()) {
    case Number::Kind::kUnsigned:
      // Comparing as unsigned refuses values above max before the cast could change them.
      if (n.unsigned_value() <= static_cast<std::uint64_t>(max)) {
        return static_cast<std::int64_t>(n.unsigned_value());
      }
      return fail(invalid_value(describe(n), expected));
    case Number::Kind::kNegative:
      if (n.negative_value() >= min) return n.negative_value();
      return fail(invalid_value(describe(n), expected));
    case Number::Kind::kFloat: break;
  }
  return fail(invalid_type(describe(n), expected));
}

Result<std::uint64_t> number_to_unsigned(const Number& n, std::uint64_t max, std::string_view expected) {
  switch (n.kind()) {
    case Number::Kind::kUnsigned:
      if (n.unsigned_value() <= max) return n.unsigned_value();
      return fail(invalid_value(describe(n), expected));
    case Number::Kind::kNegative: return fail(invalid_value(describe(n), expected));
    case Number::Kind::kFloat: break;
  }
  return fail(invalid_type(describe(n), expected));
}

}  // namespace json
