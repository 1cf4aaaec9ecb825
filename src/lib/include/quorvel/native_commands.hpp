// The one handler of the page's own native commands (those that name no plugin).
//
// The shell hands every such invocation to `dispatch_native_command`, which matches the name
// exactly, reads the command's arguments in their fixed order and runs the command: inline for the
// till commands, as a runtime task for `ostrel_connect` and `ostrel_disconnect`.
//
//   quorvel::NativeInvocation call{"verify_manager_pin", std::move(args), std::move(reply)};
//   if (!quorvel::dispatch_native_command(call, app)) shell_rejects("Command " + name + " not found");
//
// Commands, arguments in reading order, reply:
//   greet                name                                                   text
//   print_receipt        printerHost printerPort storeName orderId lines        null
//                        taxTotal total tenderType [header] [footer] [unpaidNotice]
//                        [openDrawer] (a boolean; none: the pulse after tender "cash" only)
//   kick_cash_drawer     printerHost printerPort                                null
//   verify_manager_pin   pin storedHash                                         true or false
//   ensure_app_data_dir  (none)                                                 text (the folder)
//   ostrel_connect       nativeHandle apiBaseUrl ostrelUrl payloadToken [storeId]  null
//   ostrel_disconnect    nativeHandle                                           null
//   ostrel_update_token  nativeHandle payloadToken                              null
// [optional]: absent or null is none. An argument that is missing or ill-typed rejects the call
// with "invalid args `{key}` for command `{cmd}`: {error}" for the first such argument, and the
// command does not run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "quorvel/sync_commands.hpp"

namespace quorvel {

// An invocation whose body came as raw bytes instead of JSON; no command of ours reads one.
struct BytesPayload {
  std::vector<std::uint8_t> bytes;
};

using CommandArguments = std::variant<json::Value, BytesPayload>;

// A JSON value (text, boolean or null) on success; the text the page's promise is rejected with.
using CommandReply = std::expected<json::Value, std::string>;

// Delivers one invocation's reply. Called exactly once: on the calling thread for the synchronous
// commands, on a runtime thread for `ostrel_connect` and `ostrel_disconnect`.
using ReplySender = std::move_only_function<void(CommandReply)>;

struct NativeInvocation {
  std::string command;
  CommandArguments arguments;
  ReplySender reply;
};

// What the commands are given by the application rather than by the page.
struct TillApp {
  std::string identifier;  // the application identifier of the generated context
  // The synchronisation commands' bodies; without them those commands reject every call that
  // gets past its arguments with kSyncUnavailable.
  std::shared_ptr<SyncCommands> sync;
};

inline constexpr std::string_view kSyncUnavailable = "synchronisation is not available in this build";

// False, touching nothing, when the name is none of ours (compared byte for byte). Otherwise the
// invocation's arguments and reply sender have been taken over, and the reply has been sent or
// will be by the command's task.
bool dispatch_native_command(NativeInvocation& invocation, const TillApp& app);

// The reply of `greet`.
std::string greeting(std::string_view name);

}  // namespace quorvel
