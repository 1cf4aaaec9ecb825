// Each native command's arguments, read in the order of the table in quorvel/native_commands.hpp
// and stopping at the first that fails. The dispatcher runs a command on what these return; they
// are apart from it so that the reading can be driven without running the command (which prints,
// hashes a PIN or connects).
//
//   auto receipt = read_print_receipt_args(CommandArgs("print_receipt", invocation.arguments));
//   if (!receipt) reject(receipt.error());   // "invalid args `printerPort` for command ..."
#pragma once

#include <cstdint>
#include <string>

#include "command_args.hpp"
#include "quorvel/printer.hpp"
#include "quorvel/sync_commands.hpp"

namespace quorvel::internal {

struct PrinterAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const PrinterAddress&, const PrinterAddress&) = default;
};

struct ManagerPinArgs {
  std::string pin;
  std::string stored_hash;
  friend bool operator==(const ManagerPinArgs&, const ManagerPinArgs&) = default;
};

struct TokenUpdateArgs {
  std::uint64_t native_handle = 0;
  std::string payload_token;
  friend bool operator==(const TokenUpdateArgs&, const TokenUpdateArgs&) = default;
};

ArgResult<std::string> read_greet_args(const CommandArgs& args);
ArgResult<PrintReceiptArgs> read_print_receipt_args(const CommandArgs& args);
ArgResult<PrinterAddress> read_printer_address(const CommandArgs& args);
ArgResult<ManagerPinArgs> read_manager_pin_args(const CommandArgs& args);
ArgResult<TokenUpdateArgs> read_token_update_args(const CommandArgs& args);
ArgResult<OstrelConnectArgs> read_connect_args(const CommandArgs& args);
ArgResult<std::uint64_t> read_disconnect_args(const CommandArgs& args);

}  // namespace quorvel::internal
