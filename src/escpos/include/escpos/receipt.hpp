// The receipt as the printer sees it: one ESC/POS byte stream per sale.
//
// `build_receipt` lays a sale out for a receipt printer that speaks ESC/POS, whose character set is
// left alone: texts go out as their UTF-8 bytes, with no wrapping and no width limit.
// It cannot fail. What it returns is written to the printer's TCP port unchanged (see
// quorvel/printer.hpp).
//
//   escpos::ReceiptRequest request{.store_name = "Duka", .order_id = id, ...};
//   std::vector<std::uint8_t> bytes = escpos::build_receipt(request);
//
// Every text of the request passes through `printable_text` first: the store's data is synchronised
// from the back end, and a product named with an ESC or GS sequence would otherwise become a printer
// command (opening the drawer on every sale, or cutting mid-receipt).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace escpos {

// One line of the receipt as the page sends it.
struct ReceiptLineInput {
  std::string name;
  double quantity = 0;
  double unit_price = 0;
  double line_total = 0;

  friend bool operator==(const ReceiptLineInput&, const ReceiptLineInput&) = default;
};

struct ReceiptRequest {
  std::string store_name;
  std::string order_id;
  std::vector<ReceiptLineInput> lines;  // in the page's order
  std::string tender_type;
  std::optional<std::string> header;
  std::optional<std::string> footer;
  std::optional<std::string> unpaid_notice;
  double tax_total = 0;
  double total = 0;
  bool opens_drawer = false;  // the receipt ends with the drawer pulse
};

// The tender whose receipts open the cash drawer, compared byte for byte.
inline constexpr std::string_view kCashTender = "cash";

// The ESC/POS commands the receipt is made of.
inline constexpr std::array<std::uint8_t, 2> kInit{0x1B, 0x40};           // ESC @
inline constexpr std::array<std::uint8_t, 3> kCentre{0x1B, 0x61, 0x01};   // ESC a 1
inline constexpr std::array<std::uint8_t, 3> kLeft{0x1B, 0x61, 0x00};     // ESC a 0
inline constexpr std::array<std::uint8_t, 3> kBoldOn{0x1B, 0x45, 0x01};   // ESC E 1
inline constexpr std::array<std::uint8_t, 3> kBoldOff{0x1B, 0x45, 0x00};  // ESC E 0
inline constexpr std::array<std::uint8_t, 1> kLineFeed{0x0A};             // LF
inline constexpr std::array<std::uint8_t, 3> kFullCut{0x1D, 0x56, 0x00};  // GS V 0
// ESC p 0 25 250: a pulse on drawer connector pin 2, 50 ms on and 500 ms off.
inline constexpr std::array<std::uint8_t, 5> kDrawerPulse{0x1B, 0x70, 0x00, 0x19, 0xFA};

std::vector<std::uint8_t> build_receipt(const ReceiptRequest& request);

// `text` with every control byte other than line feed (0x00-0x09, 0x0B-0x1F and 0x7F) replaced by a
// blank. ESC/POS commands all begin with such a byte, so what is left prints as text. Bytes of
// multi-byte UTF-8 characters are never control bytes and are kept.
std::string printable_text(std::string_view text);

// The order id as the receipt shows it: the first 8 bytes, or the whole id when it is no longer.
// An id whose ninth byte continues a multi-byte character is cut before that character instead, so
// that no character is split.
std::string_view shorten_order_id(std::string_view order_id);

// Quantities: the shortest decimal text that reads back as the same double, in plain notation
// (2 -> "2", 0.1 -> "0.1", 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001", -0.0 -> "-0").
// REQUIRES: `value` is finite (JSON carries no NaN or infinity).
std::string format_quantity(double value);

// Money: exactly two decimals, rounded from the double's exact binary value with exact halves going
// to the even digit (0.125 -> "0.12", 0.375 -> "0.38", 2.675 -> "2.67"); the sign is kept when the
// rounded value is zero (-0.001 -> "-0.00"). REQUIRES: `value` is finite.
std::string format_money(double value);

}  // namespace escpos
