// Floats as text. std::to_chars gives the shortest digits that read back to the same double; the
// layout around them (point, zeros, exponent) is ours, so both styles share one digit source.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/messages.hpp"

namespace json {
namespace {

struct Digits {
  std::array<char, 24> buf{};  // at most 17 significant digits
  std::size_t count = 0;
  int exponent = 0;  // value = d.ddd x 10^exponent
};

// REQUIRES: x finite and not zero, x > 0.
Digits shortest_digits(double x) {
  std::array<char, 40> text{};
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), x, std::chars_format::scientific);
  (void)ec;  // 40 bytes always suffice
  Digits d;
  const char* p = text.data();
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') d.buf[d.count++] = *p;
  }
  // p at 'e': sign and exponent digits follow.
  ++p;
  bool negative = *p == '-';
  ++p;
  int e = 0;
  for (; p != end; ++p) e = e * 10 + (*p - '0');
  d.exponent = negative ? -e : e;
  return d;
}

void append_plain(std::string& out, const Digits& d) {
  std::string_view digits(d.buf.data(), d.count);
  if (d.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += digits;
    return;
  }
  auto int_len = static_cast<std::size_t>(d.exponent) + 1;
  if (d.count <= int_len) {
    out += digits;
    out.append(int_len - d.count, '0');
    out += ".0";
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
}

void append_exponent(std::string& out, const Digits& d) {
  out += d.buf[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.buf.data() + 1, d.count - 1);
  }
  out += 'e';
  out += std::to_string(d.exponent);
}

}  // namespace

void append_float(std::string& out, double x, FloatStyle style) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::signbit(x)) out += '-';
  double magnitude = std::fabs(x);
  if (std::isinf(magnitude)) {
    out += "inf";
    return;
  }
  if (magnitude == 0) {
    out += "0.0";
    return;
  }
  // A whole number below 2^53: every integer there is a double and its neighbours are at most 1
  // away, so its shortest digits are its own and the layout is the plain one, digits then ".0".
  // Money and counts hit this often; the general digit search costs several times as much.
  if (magnitude < 0x1p53 && magnitude == std::floor(magnitude)) {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(magnitude));
    (void)ec;  // sixteen digits at most
    out.append(digits, end);
    out += ".0";
    return;
  }
  Digits d = shortest_digits(magnitude);
  if (style == FloatStyle::kShortest && (d.exponent < -5 || d.exponent >= 16)) {
    append_exponent(out, d);
  } else {
    append_plain(out, d);
  }
}

std::string format_float(double x, FloatStyle style) {
  std::string out;
  append_float(out, x, style);
  return out;
}

}  // namespace json
