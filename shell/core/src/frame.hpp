// The wire form of an invocation between the page-side script and the shell.
//
// Page to shell, one string: the JSON array [key, tag, command, args] where key is the invoke key
// the shell gave its page-side script, tag the calling document's page-generation tag, command the
// command name and args the argument record (any JSON value; the script sends {} when the caller
// gave none).
//
// Shell to page, one string: "1" followed by the JSON text of the value, or "0" followed by the
// JSON text of the error value.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "shell/reply.hpp"

namespace shell::internal {

struct Frame {
  std::string key;
  std::string tag;
  std::string command;
  std::string args;  // JSON text exactly as sent
};

// Fails with a description of what is wrong (never quoting the arguments).
std::expected<Frame, std::string> parse_frame(std::string_view text);

std::string encode_outcome(const Reply::Outcome& outcome);
// The same, in the outcome's own buffer: a large reply is not copied again on its way out.
std::string encode_outcome(Reply::Outcome&& outcome);

}  // namespace shell::internal
