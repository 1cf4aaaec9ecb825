// Number texts of the receipt. Both forms come from std::to_chars in fixed notation, which works on
// the double's exact binary value: the shortest form round-trips, and the two-decimal form rounds
// the exact value with ties to even (the same answer printf's "%.2f" gives, without its locale).
#include <cassert>
#include <charconv>
#include <cmath>
#include <string>
#include <system_error>

#include "escpos/receipt.hpp"

namespace escpos {
namespace {

// The longest fixed-notation double: 309 integer digits of DBL_MAX, or "0." and the 324 places
// of the smallest subnormal; with sign, point and two decimals 400 bytes is ample.
constexpr std::size_t kBufferSize = 400;

template <class... Precision>
std::string fixed_text(double value, Precision... precision) {
  assert(std::isfinite(value));
  char buffer[kBufferSize];
  auto [end, ec] = std::to_chars(buffer, buffer + kBufferSize, value, std::chars_format::fixed, precision...);
  assert(ec == std::errc());
  (void)ec;
  return std::string(buffer, end);
}

}  // namespace

std::string format_quantity(double value) { return fixed_text(value); }

std::string format_money(double value) { return fixed_text(value, 2); }

}  // namespace escpos
