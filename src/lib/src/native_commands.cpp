// The command table. Each command reads its arguments with its reader in command_readers.cpp; the
// bodies live in printer.cpp, pin.cpp, app_data_dir.cpp and, for synchronisation, behind SyncCommands.
#include "quorvel/native_commands.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/try.hpp"
#include "command_args.hpp"
#include "command_readers.hpp"
#include "quorvel/app_data_dir.hpp"
#include "quorvel/pin.hpp"
#include "quorvel/printer.hpp"
#include "runtime/task.hpp"

namespace quorvel {
namespace {

using internal::CommandArgs;

// Adapts commands that yield no value: a default-constructed JSON value is the null reply, and an
// error text passes through unchanged.
CommandReply null_reply(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome).error());
  return json::Value();
}

CommandReply run_greet(const CommandArgs& args, const TillApp&) {
  QUORVEL_TRY_ASSIGN(auto name, internal::read_greet_args(args));
  return json::Value(greeting(name));
}

CommandReply run_print_receipt(const CommandArgs& args, const TillApp&) {
  QUORVEL_TRY_ASSIGN(auto receipt, internal::read_print_receipt_args(args));
  // A null reply means the bytes were handed to the TCP stack, not that paper came out.
  return null_reply(print_receipt(receipt));
}

CommandReply run_kick_cash_drawer(const CommandArgs& args, const TillApp&) {
  QUORVEL_TRY_ASSIGN(auto printer, internal::read_printer_address(args));
  return null_reply(kick_cash_drawer(printer.host, printer.port));
}

CommandReply run_verify_manager_pin(const CommandArgs& args, const TillApp&) {
  QUORVEL_TRY_ASSIGN(auto pin, internal::read_manager_pin_args(args));
  // A wrong PIN is a successful reply of false, as is a malformed stored hash; only bad arguments
  // reject the call.
  return json::Value(verify_manager_pin(pin.pin, pin.stored_hash));
}

// Reads no arguments, so whatever the page sends, even a bytes payload, is ignored.
CommandReply run_ensure_app_data_dir(const CommandArgs&, const TillApp& app) {
  auto folder = ensure_app_data_dir(app.identifier);
  if (!folder) return std::unexpected(std::move(folder).error());
  return json::Value(std::move(*folder));
}

CommandReply run_ostrel_update_token(const CommandArgs& args, const TillApp& app) {
  QUORVEL_TRY_ASSIGN(auto update, internal::read_token_update_args(args));
  // Tested after the arguments are read, so a bad handle or token is reported first even when
  // `sync` is empty.
  if (!app.sync) return std::unexpected(std::string(kSyncUnavailable));
  return null_reply(app.sync->ostrel_update_token(update.native_handle, std::move(update.payload_token)));
}

struct InlineCommand {
  std::string_view name;
  CommandReply (*run)(const CommandArgs&, const TillApp&);
};

// Commands that finish before the dispatcher returns. The name in a row serves both for matching
// and in argument errors, so the two cannot differ.
constexpr InlineCommand kInlineCommands[] = {
    {"greet", run_greet},
    {"print_receipt", run_print_receipt},
    {"kick_cash_drawer", run_kick_cash_drawer},
    {"verify_manager_pin", run_verify_manager_pin},
    {"ensure_app_data_dir", run_ensure_app_data_dir},
    {"ostrel_update_token", run_ostrel_update_token},
};

// Shared by the dispatcher's match and the task's error texts.
constexpr std::string_view kConnect = "ostrel_connect";
constexpr std::string_view kDisconnect = "ostrel_disconnect";

// The asynchronous commands read their arguments inside their task, so that the page's call
// returns at once whatever the arguments hold. The parameters are copied into the coroutine frame.
runtime::Task<void> run_ostrel_connect(CommandArguments arguments, ReplySender reply,
                                       std::shared_ptr<SyncCommands> sync) {
  // `CommandArgs` keeps a reference, here to the parameter in the coroutine frame. It lives only
  // for this statement, which is enough because the result owns its strings.
  auto args = internal::read_connect_args(CommandArgs(kConnect, arguments));
  if (!args) {
    reply(std::unexpected(std::move(args).error()));
    co_return;
  }
  if (!sync) {
    reply(std::unexpected(std::string(kSyncUnavailable)));
    co_return;
  }
  // The frame's own `sync` pointer keeps the implementation alive while the task is suspended.
  // Each earlier exit has already replied and returned, so `reply` is called once on whichever
  // path is taken.
  reply(null_reply(co_await sync->ostrel_connect(std::move(*args))));
}

// Follows the same steps as the connect task, with the handle as its single argument.
runtime::Task<void> run_ostrel_disconnect(CommandArguments arguments, ReplySender reply,
                                          std::shared_ptr<SyncCommands> sync) {
  auto handle = internal::read_disconnect_args(CommandArgs(kDisconnect, arguments));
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

// The name is inserted as it stands; an empty one gives "Hello, !" and the rest of the sentence.
std::string greeting(std::string_view name) {
  return "Hello, " + std::string(name) + "! This greeting comes from the till's native side.";
}

bool dispatch_native_command(NativeInvocation& invocation, const TillApp& app) {
  for (const InlineCommand& command : kInlineCommands) {
    if (invocation.command != command.name) continue;
    // Inline commands only borrow the arguments, which is enough because `run` completes before
    // the reply is sent.
    CommandReply reply = command.run(CommandArgs(command.name, invocation.arguments), app);
    ReplySender send = std::move(invocation.reply);
    send(std::move(reply));
    return true;
  }
  if (invocation.command == kConnect) {
    // The task can outlive this call and the caller's invocation, so arguments and sender are
    // moved into it and `app.sync` is copied, sharing ownership.
    runtime::spawn_detached(run_ostrel_connect(std::move(invocation.arguments), std::move(invocation.reply), app.sync));
    return true;
  }
  if (invocation.command == kDisconnect) {
    runtime::spawn_detached(
        run_ostrel_disconnect(std::move(invocation.arguments), std::move(invocation.reply), app.sync));
    return true;
  }
  // Nothing has been moved out on this path, so the caller still holds a usable sender with which
  // to reject the unknown name.
  return false;
}

}  // namespace quorvel
