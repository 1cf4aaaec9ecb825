// The network receipt printer: one TCP connection per receipt or drawer pulse, bytes out, nothing
// read back.
//
//   auto sent = quorvel::send_to_printer("192.168.1.50", 9100, bytes);
//   if (!sent) show(sent.error());   // "connect to 192.168.1.50:9100 failed: Connection refused (os error 111)"
//
// These calls block the calling thread (the main thread, for the till commands) while they connect
// and write, so both are bounded: each resolved address gets `kPrinterConnectTimeout` to accept the
// connection, and the write fails once the printer has taken no byte for `kPrinterSendTimeout`.
// An unplugged printer therefore costs the cashier seconds, not the system's connect time-out of
// more than two minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escpos/receipt.hpp"

namespace quorvel {

// The receipt line the page sends, as the receipt builder takes it.
using escpos::ReceiptLineInput;

inline constexpr std::chrono::milliseconds kPrinterConnectTimeout{5000};  // per resolved address
inline constexpr std::chrono::milliseconds kPrinterSendTimeout{5000};

// Success means every byte was handed to the system's TCP stack. Failures, as the page shows them:
//   "connect to {host}:{port} failed: {error}"  no address, or every address refused or timed out
//   "write to {host}:{port} failed: {error}"    the printer stopped taking data or dropped us
// where {error} of a system call is its message and " (os error {errno})", a time-out being
// ETIMEDOUT's, and that of a failed name look-up the resolver's message.
std::expected<void, std::string> send_to_printer(std::string_view host, std::uint16_t port,
                                                 std::span<const std::uint8_t> bytes);

// The arguments of the `print_receipt` command.
struct PrintReceiptArgs {
  std::string printer_host;
  std::uint16_t printer_port = 0;
  std::string store_name;
  std::string order_id;
  std::vector<ReceiptLineInput> lines;
  double tax_total = 0;
  double total = 0;
  std::string tender_type;
  std::optional<std::string> header;
  std::optional<std::string> footer;
  std::optional<std::string> unpaid_notice;
  // Whether the drawer pulse follows the receipt; none: only after tender exactly "cash". A reprint
  // says false, so that printing an old sale again does not open the drawer.
  std::optional<bool> open_drawer;

  friend bool operator==(const PrintReceiptArgs&, const PrintReceiptArgs&) = default;
};

// The receipt `print_receipt` lays out for these arguments.
escpos::ReceiptRequest receipt_request(const PrintReceiptArgs& args);

// Builds the receipt (with the drawer pulse as `open_drawer` says) and sends it.
std::expected<void, std::string> print_receipt(const PrintReceiptArgs& args);

// Sends the drawer pulse alone.
std::expected<void, std::string> kick_cash_drawer(std::string_view printer_host, std::uint16_t printer_port);

}  // namespace quorvel
