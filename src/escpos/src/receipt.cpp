// The layout of a receipt. The order of commands below is what printers in the field have been
// tested with; change it only together with the receipt tests.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escpos/receipt.hpp"

namespace escpos {
namespace {

// Collects the receipt's bytes in the order they are to be printed. Commands are appended as they
// are, while request text goes through printable_text, so the two must not be swapped: a command
// passed as text would lose its ESC or GS byte. build_receipt fills one writer from top to bottom
// and finally moves the bytes out, which ends the writer's use.
class ReceiptWriter {
 public:
  void command(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
  // Text from the request or built from it; always made printable first.
  void text(std::string_view text) {
    std::string printable = printable_text(text);
    bytes_.insert(bytes_.end(), printable.begin(), printable.end());
  }
  void line_feed() { command(kLineFeed); }
  std::vector<std::uint8_t> take() && { return std::move(bytes_); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The parameter must be unsigned: as a negative char, a UTF-8 byte such as 0xC3 would be below
// 0x20 and be blanked.
bool is_control_byte(unsigned char c) { return (c < 0x20 && c != '\n') || c == 0x7F; }

bool is_continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (is_control_byte(static_cast<unsigned char>(c))) c = ' ';
  }
  return out;
}

std::string_view shorten_order_id(std::string_view order_id) {
  constexpr std::size_t kShown = 8;
  if (order_id.size() <= kShown) return order_id;
  // order_id[cut] is the first byte left out. With seven ASCII letters and then 0xC3 0xA9, byte 8
  // is a continuation, so the cut moves to 7 and the whole character goes.
  std::size_t cut = kShown;
  while (cut > 0 && is_continuation_byte(static_cast<unsigned char>(order_id[cut]))) --cut;
  return order_id.substr(0, cut);
}

std::vector<std::uint8_t> build_receipt(const ReceiptRequest& request) {
  ReceiptWriter out;
  out.command(kInit);
  out.command(kCentre);
  out.command(kBoldOn);
  out.text(request.store_name);
  out.line_feed();
  out.command(kBoldOff);
  out.text("Order ");
  out.text(shorten_order_id(request.order_id));
  out.line_feed();
  if (request.header) {
    out.text(*request.header);
    out.line_feed();
  }

  out.command(kLeft);
  out.line_feed();
  for (const ReceiptLineInput& line : request.lines) {
    out.text(line.name);
    out.text(" x" + format_quantity(line.quantity) + " @ " + format_money(line.unit_price) + " = " +
             format_money(line.line_total));
    out.line_feed();
  }
  out.line_feed();

  out.text("Tax: " + format_money(request.tax_total));
  out.line_feed();
  out.command(kBoldOn);
  out.text("Total: " + format_money(request.total) + " (");
  out.text(request.tender_type);
  out.text(")");
  out.command(kBoldOff);
  out.line_feed();

  if (request.unpaid_notice) {
    out.command(kCentre);
    out.command(kBoldOn);
    out.text(*request.unpaid_notice);
    out.command(kBoldOff);
    out.line_feed();
    // Alignment stays in force until it is changed, so the centring is undone here.
    out.command(kLeft);
  }
  if (request.footer) {
    out.line_feed();
    out.command(kCentre);
    out.text(*request.footer);
    out.line_feed();
  }

  out.line_feed();
  out.line_feed();
  out.command(kFullCut);
  // The pulse follows the cut and depends on this flag alone; tender_type is only printed.
  if (request.opens_drawer) out.command(kDrawerPulse);
  return std::move(out).take();
}

}  // namespace escpos
