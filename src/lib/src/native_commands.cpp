// The command table. Each command reads its arguments in the order of the table in
// quorvel/native_commands.h and stops at the first that fails; the bodies live in printer.cpp,
// pin.cpp, app_data_dir.cpp and, for synchronisation, behind SyncCommands.
#include "quorvel/native_commands.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "command_args.h"
#include "json/messages.h"
#include "quorvel/app_data_dir.h"
#include "quorvel/pin.h"
#include "quorvel/printer.h"
#include "runtime/task.h"

namespace quorvel {
namespace {

using internal::ArgResult;
using internal::CommandArgs;

#define QUORVEL_READ_ARG(var, expr) \
  auto var = (expr);                \
  if (!var) return std::unexpected(std::move(var).error())

CommandReply null_reply(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return json::Value();
}

CommandReply run_greet(const CommandArgs& args, const TillApp&) {
  QUORVEL_READ_ARG(name, args.text("name", json::kExpectBorrowedString));
  return json::Value(greeting(*name));
}

CommandReply run_print_receipt(const CommandArgs& args, const TillApp&) {
  PrintReceiptArgs receipt;
  QUORVEL_READ_ARG(host, args.text("printerHost"));
  QUORVEL_READ_ARG(port, args.u16("printerPort"));
  QUORVEL_READ_ARG(store_name, args.text("storeName"));
  QUORVEL_READ_ARG(order_id, args.text("orderId"));
  QUORVEL_READ_ARG(lines, args.receipt_lines("lines"));
  QUORVEL_READ_ARG(tax_total, args.f64("taxTotal"));
  QUORVEL_READ_ARG(total, args.f64("total"));
  QUORVEL_READ_ARG(tender_type, args.text("tenderType"));
  QUORVEL_READ_ARG(header, args.optional_text("header"));
  QUORVEL_READ_ARG(footer, args.optional_text("footer"));
  QUORVEL_READ_ARG(unpaid_notice, args.optional_text("unpaidNotice"));
  receipt.printer_host = std::move(*host);
  receipt.printer_port = *port;
  receipt.store_name = std::move(*store_name);
  receipt.order_id = std::move(*order_id);
  receipt.lines = std::move(*lines);
  receipt.tax_total = *tax_total;
  receipt.total = *total;
  receipt.tender_type = std::move(*tender_type);
  receipt.header = std::move(*header);
  receipt.footer = std::move(*footer);
  receipt.unpaid_notice = std::move(*unpaid_notice);
  return null_reply(print_receipt(receipt));
}

CommandReply run_kick_cash_drawer(const CommandArgs& args, const TillApp&) {
  QUORVEL_READ_ARG(host, args.text("printerHost"));
  QUORVEL_READ_ARG(port, args.u16("printerPort"));
  return null_reply(kick_cash_drawer(*host, *port));
}

CommandReply run_verify_manager_pin(const CommandArgs& args, const TillApp&) {
  QUORVEL_READ_ARG(pin, args.text("pin"));
  QUORVEL_READ_ARG(stored_hash, args.text("storedHash"));
  return json::Value(verify_manager_pin(*pin, *stored_hash));
}

CommandReply run_ensure_app_data_dir(const CommandArgs&, const TillApp& app) {
  auto folder = ensure_app_data_dir(app.identifier);
  if (!folder) return std::unexpected(std::move(folder).error());
  return json::Value(std::move(*folder));
}

CommandReply run_ostrel_update_token(const CommandArgs& args, const TillApp& app) {
  QUORVEL_READ_ARG(handle, args.u64("nativeHandle"));
  QUORVEL_READ_ARG(token, args.text("payloadToken"));
  if (!app.sync) return std::unexpected(std::string(kSyncUnavailable));
  return null_reply(app.sync->ostrel_update_token(*handle, std::move(*token)));
}

struct InlineCommand {
  std::string_view name;
  CommandReply (*run)(const CommandArgs&, const TillApp&);
};

constexpr InlineCommand kInlineCommands[] = {
    {"greet", run_greet},
    {"print_receipt", run_print_receipt},
    {"kick_cash_drawer", run_kick_cash_drawer},
    {"verify_manager_pin", run_verify_manager_pin},
    {"ensure_app_data_dir", run_ensure_app_data_dir},
    {"ostrel_update_token", run_ostrel_update_token},
};

constexpr std::string_view kConnect = "ostrel_connect";
constexpr std::string_view kDisconnect = "ostrel_disconnect";

ArgResult<OstrelConnectArgs> read_connect_args(const CommandArgs& args) {
  OstrelConnectArgs connect;
  QUORVEL_READ_ARG(handle, args.u64("nativeHandle"));
  QUORVEL_READ_ARG(api_base_url, args.text("apiBaseUrl"));
  QUORVEL_READ_ARG(ostrel_url, args.text("ostrelUrl"));
  QUORVEL_READ_ARG(payload_token, args.text("payloadToken"));
  QUORVEL_READ_ARG(store_id, args.optional_i64("storeId"));
  connect.native_handle = *handle;
  connect.api_base_url = std::move(*api_base_url);
  connect.ostrel_url = std::move(*ostrel_url);
  connect.payload_token = std::move(*payload_token);
  connect.store_id = *store_id;
  return connect;
}

#undef QUORVEL_READ_ARG

// The asynchronous commands read their arguments inside their task, so that the page's call
// returns at once whatever the arguments hold. The parameters are copied into the coroutine frame.
runtime::Task<void> run_ostrel_connect(CommandArguments arguments, ReplySender reply,
                                       std::shared_ptr<SyncCommands> sync) {
  auto args = read_connect_args(CommandArgs(kConnect, arguments));
  if (!args) {
    reply(std::unexpected(std::move(args).error()));
    co_return;
  }
  if (!sync) {
    reply(std::unexpected(std::string(kSyncUnavailable)));
    co_return;
  }
  reply(null_reply(co_await sync->ostrel_connect(std::move(*args))));
}

runtime::Task<void> run_ostrel_disconnect(CommandArguments arguments, ReplySender reply,
                                          std::shared_ptr<SyncCommands> sync) {
  auto handle = CommandArgs(kDisconnect, arguments).u64("nativeHandle");
  if (!handle) {
    reply(std::unexpected(std::move(handle).error()));
    co_return;
  }
  if (!sync) {
    reply(std::unexpected(std::string(kSyncUnavailable)));
    co_return;
  }
  reply(null_reply(co_await sync->ostrel_disconnect(*handle)));
}

}  // namespace

std::string greeting(std::string_view name) {
  return "Hello, " + std::string(name) + "! This greeting comes from the till's native side.";
}

bool dispatch_native_command(NativeInvocation& invocation, const TillApp& app) {
  for (const InlineCommand& command : kInlineCommands) {
    if (invocation.command != command.name) continue;
    CommandReply reply = command.run(CommandArgs(command.name, invocation.arguments), app);
    ReplySender send = std::move(invocation.reply);
    send(std::move(reply));
    return true;
  }
  if (invocation.command == kConnect) {
    runtime::spawn_detached(run_ostrel_connect(std::move(invocation.arguments), std::move(invocation.reply), app.sync));
    return true;
  }
  if (invocation.command == kDisconnect) {
    runtime::spawn_detached(
        run_ostrel_disconnect(std::move(invocation.arguments), std::move(invocation.reply), app.sync));
    return true;
  }
  return false;
}

}  // namespace quorvel
