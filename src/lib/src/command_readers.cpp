/*
 * Gathers each command's arguments into one struct, or a bare value where there is only one,
 * through the readers of `CommandArgs`. Each assignment returns at once with the reader's error,
 * so a caller gets either a completely filled struct or the text for one argument. The statement
 * order is therefore visible to the page: it decides which of several bad arguments is named.
 */
#include "command_readers.hpp"

#include "base/try.hpp"
#include "json/messages.hpp"

namespace quorvel::internal {

ArgResult<std::string> read_greet_args(const CommandArgs& args) {
  // Passes its own expectation text in place of the default that the other text arguments use.
  return args.text("name", json::kExpectBorrowedString);
}

ArgResult<PrintReceiptArgs> read_print_receipt_args(const CommandArgs& args) {
  PrintReceiptArgs receipt;
  // If `printerPort` is ill-typed and `total` is missing, the call is rejected for `printerPort`,
  // because `total` is never looked at.
  QUORVEL_TRY_ASSIGN(receipt.printer_host, args.text("printerHost"));
  QUORVEL_TRY_ASSIGN(receipt.printer_port, args.u16("printerPort"));
  QUORVEL_TRY_ASSIGN(receipt.store_name, args.text("storeName"));
  QUORVEL_TRY_ASSIGN(receipt.order_id, args.text("orderId"));
  QUORVEL_TRY_ASSIGN(receipt.lines, args.receipt_lines("lines"));
  QUORVEL_TRY_ASSIGN(receipt.tax_total, args.f64("taxTotal"));
  QUORVEL_TRY_ASSIGN(receipt.total, args.f64("total"));
  QUORVEL_TRY_ASSIGN(receipt.tender_type, args.text("tenderType"));
  QUORVEL_TRY_ASSIGN(receipt.header, args.optional_text("header"));
  QUORVEL_TRY_ASSIGN(receipt.footer, args.optional_text("footer"));
  QUORVEL_TRY_ASSIGN(receipt.unpaid_notice, args.optional_text("unpaidNotice"));
  // None is kept as none here; the choice by tender type is left to the printing code.
  QUORVEL_TRY_ASSIGN(receipt.open_drawer, args.optional_bool("openDrawer"));
  return receipt;
}

ArgResult<PrinterAddress> read_printer_address(const CommandArgs& args) {
  PrinterAddress address;
  QUORVEL_TRY_ASSIGN(address.host, args.text("printerHost"));
  QUORVEL_TRY_ASSIGN(address.port, args.u16("printerPort"));
  return address;
}

ArgResult<ManagerPinArgs> read_manager_pin_args(const CommandArgs& args) {
  ManagerPinArgs pin;
  QUORVEL_TRY_ASSIGN(pin.pin, args.text("pin"));
  QUORVEL_TRY_ASSIGN(pin.stored_hash, args.text("storedHash"));
  return pin;
}

ArgResult<TokenUpdateArgs> read_token_update_args(const CommandArgs& args) {
  TokenUpdateArgs update;
  QUORVEL_TRY_ASSIGN(update.native_handle, args.u64("nativeHandle"));
  QUORVEL_TRY_ASSIGN(update.payload_token, args.text("payloadToken"));
  return update;
}

ArgResult<OstrelConnectArgs> read_connect_args(const CommandArgs& args) {
  OstrelConnectArgs connect;
  QUORVEL_TRY_ASSIGN(connect.native_handle, args.u64("nativeHandle"));
  QUORVEL_TRY_ASSIGN(connect.api_base_url, args.text("apiBaseUrl"));
  QUORVEL_TRY_ASSIGN(connect.ostrel_url, args.text("ostrelUrl"));
  QUORVEL_TRY_ASSIGN(connect.payload_token, args.text("payloadToken"));
  // Without a `storeId` the connection is still attempted, with `store_id` empty.
  QUORVEL_TRY_ASSIGN(connect.store_id, args.optional_i64("storeId"));
  return connect;
}

ArgResult<std::uint64_t> read_disconnect_args(const CommandArgs& args) { return args.u64("nativeHandle"); }

}  // namespace quorvel::internal
