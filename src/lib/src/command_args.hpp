// Reading one native command's arguments from its invocation, with the page's error texts.
//
//   CommandArgs args("kick_cash_drawer", invocation.arguments);
//   auto host = args.text("printerHost");   // or "invalid args `printerHost` for command ..."
//
// Each reader looks its key up in the arguments' JSON object and converts the member. The error of
// every reader is the whole text the call is rejected with.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/messages.hpp"
#include "quorvel/native_commands.hpp"
#include "quorvel/printer.hpp"

namespace quorvel::internal {

template <class T>
using ArgResult = std::expected<T, std::string>;

class CommandArgs {
 public:
  // REQUIRES: `arguments` outlives this object.
  CommandArgs(std::string_view command, const CommandArguments& arguments) : command_(command), arguments_(arguments) {}

  ArgResult<std::string> text(std::string_view key, std::string_view expected = json::kExpectString) const;
  ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  ArgResult<std::optional<bool>> optional_bool(std::string_view key) const;
  ArgResult<std::uint16_t> u16(std::string_view key) const;
  ArgResult<std::uint64_t> u64(std::string_view key) const;
  ArgResult<std::optional<std::int64_t>> optional_i64(std::string_view key) const;
  ArgResult<double> f64(std::string_view key) const;
  ArgResult<std::vector<ReceiptLineInput>> receipt_lines(std::string_view key) const;

 private:
  // The member's value, nullptr when the key is absent, or the text of a bytes payload.
  ArgResult<const json::Value*> member(std::string_view key) const;
  // The member's value, which must be present.
  ArgResult<const json::Value*> required(std::string_view key) const;
  std::string failure(std::string_view key, std::string_view error) const;

  std::string_view command_;
  const CommandArguments& arguments_;
};

}  // namespace quorvel::internal
