// One invocation of a command by the page, as a command handler receives it.
//
// The page sends a command name and a JSON argument record; the shell has already checked that the
// caller may invoke anything (the main frame of the window "main" showing the application's own
// origin) and, for a plugin's command, that the permission table admits it. A handler answers
// through `reply`, exactly once, on any thread (see shell/reply.hpp), and returns whether it knew
// the command.
//
//   bool dispatch(shell::Invocation& call) {
//     if (call.command == "greet") {
//       std::move(call.reply).resolve_string("Hello!");
//       return true;
//     }
//     return false;   // the shell answers "Command {name} not found"
//   }
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "shell/context.hpp"
#include "shell/reply.hpp"

namespace shell {

struct Invocation {
  // The name exactly as the page sent it: "print_receipt", "plugin:http|fetch".
  std::string command;
  // The JSON text of the argument record; "{}" when the page gave none.
  std::string args;
  AppHandle app;
  // For a plugin's command, the scope its permission entry carries; empty for the application's.
  CommandScope scope;
  // The page-generation tag of the calling document (events of a document that went away are
  // dropped by it).
  std::string document;
  Reply reply;

  // For "plugin:{name}|{command}" the part after "|", otherwise the whole name.
  std::string_view plugin_command() const {
    std::string_view name = command;
    if (!name.starts_with("plugin:")) return name;
    auto bar = name.find('|');
    return bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
  }
};

// Called on the main thread. Returns false when it does not know the command; it must then leave
// `reply` untouched. A handler that returns true and drops the reply unanswered rejects the call
// with "Command {name} ended without a reply".
using CommandHandler = std::function<bool(Invocation& invocation)>;

}  // namespace shell
