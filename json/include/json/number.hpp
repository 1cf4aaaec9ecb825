// A JSON number, classified by how it is written.
//
// A number written without fraction and exponent is an integer when it fits: `kUnsigned` from 0 to
// 18446744073709551615, `kNegative` from -9223372036854775808 to -1. Everything else is `kFloat`:
// numbers with a fraction or an exponent (1.0 and 1e3 too), -0, and integers beyond both 64-bit
// ranges. Readers that want an integer refuse a `kFloat` as a wrong type, whatever its value.
//
//   json::Number n = json::Number::unsigned_integer(65536);
//   json::Result<std::uint16_t> port = json::number_to_int<std::uint16_t>(n);
//   // fails: "invalid value: integer `65536`, expected uint16_t"
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/error.hpp"
#include "json/messages.hpp"

namespace json {

class Number {
 public:
  enum class Kind : std::uint8_t { kUnsigned, kNegative, kFloat };

  constexpr Number() : kind_(Kind::kUnsigned), u_(0) {}
  static constexpr Number unsigned_integer(std::uint64_t n) { return Number(n); }
  // A non-negative `n` is held as kUnsigned, so that one value has one form.
  static constexpr Number signed_integer(std::int64_t n) {
    return n < 0 ? Number(n) : Number(static_cast<std::uint64_t>(n));
  }
  static constexpr Number floating(double x) { return Number(x); }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_integer() const { return kind_ != Kind::kFloat; }
  constexpr bool is_float() const { return kind_ == Kind::kFloat; }

  // REQUIRES: kind() == kUnsigned.
  constexpr std::uint64_t unsigned_value() const { return u_; }
  // REQUIRES: kind() == kNegative.
  constexpr std::int64_t negative_value() const { return i_; }
  // REQUIRES: kind() == kFloat.
  constexpr double float_value() const { return f_; }
  // Any kind, integers converted to the nearest double.
  constexpr double to_double() const {
    switch (kind_) {
      case Kind::kUnsigned: return static_cast<double>(u_);
      case Kind::kNegative: return static_cast<double>(i_);
      case Kind::kFloat: break;
    }
    return f_;
  }

  // Equal kind and value; floats compare by value (0.0 equals -0.0).
  friend constexpr bool operator==(const Number& a, const Number& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::kUnsigned: return a.u_ == b.u_;
      case Kind::kNegative: return a.i_ == b.i_;
      case Kind::kFloat: break;
    }
    return a.f_ == b.f_;
  }

 private:
  explicit constexpr Number(std::uint64_t n) : kind_(Kind::kUnsigned), u_(n) {}
  explicit constexpr Number(std::int64_t n) : kind_(Kind::kNegative), i_(n) {}
  explicit constexpr Number(double x) : kind_(Kind::kFloat), f_(x) {}

  Kind kind_;
  union {
    std::uint64_t u_;
    std::int64_t i_;
    double f_;
  };
};

// "integer `5`", "integer `-5`" or "floating point `1.5`".
std::string describe(const Number& n, FloatStyle style = FloatStyle::kShortest);

// Integer conversions. A float fails as "invalid type", an integer outside [min, max] as
// "invalid value", both with `expected`. The errors have no position.
Result<std::int64_t> number_to_signed(const Number& n, std::int64_t min, std::int64_t max, std::string_view expected);
Result<std::uint64_t> number_to_unsigned(const Number& n, std::uint64_t max, std::string_view expected);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
Result<T> number_to_int(const Number& n, std::string_view expected = type_name<T>()) {
  if constexpr (std::is_signed_v<T>) {
    auto v = number_to_signed(n, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), expected);
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  } else {
    auto v = number_to_unsigned(n, std::numeric_limits<T>::max(), expected);
    if (!v) return std::unexpected(std::move(v).error());
    return static_cast<T>(*v);
  }
}

}  // namespace json
