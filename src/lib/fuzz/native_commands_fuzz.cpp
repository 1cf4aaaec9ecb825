// Feeds arbitrary bytes to the native commands as their arguments: the first byte picks the command,
// the rest is the invocation's argument text (JSON, or a bytes payload when it is not JSON).
//
// What must hold, whatever the page sends:
// - a refusal is "invalid args `{key}` for command `{cmd}`: ..." for the first argument, in the
//   table's order, that does not read on its own, and a call is refused exactly when one does not;
// - an argument reads exactly when its member has the JSON kind (and, for integers, the range) its
//   type asks for, an optional one also when it is absent or null;
// - arguments that read, written back as JSON, read back equal;
// - a receipt laid out from them holds no control byte but those of its own commands, and ends
//   with the drawer pulse exactly when it should;
// - `greet` and `ostrel_update_token`, dispatched for real, reply exactly once, with the greeting
//   or after handing the synchronisation layer what their reader read, or with the reader's refusal.
//
// The commands that print, hash a PIN or run as tasks are checked through their readers, which the
// dispatcher runs them on: printing and hashing are slow, and a task hands over to the runtime's
// threads, which on a loaded machine costs milliseconds an input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_args.hpp"
#include "command_readers.hpp"
#include "escpos/receipt.hpp"
#include "json/json.hpp"
#include "quorvel/native_commands.hpp"
#include "quorvel/printer.hpp"
#include "runtime/task.hpp"

namespace {

using quorvel::CommandArguments;
using quorvel::internal::ArgResult;
using quorvel::internal::CommandArgs;

[[noreturn]] void fail() { std::abort(); }
void require(bool holds) {
  if (!holds) fail();
}

enum class Kind : std::uint8_t { kText, kU16, kU64, kF64, kOptionalText, kOptionalBool, kOptionalI64, kReceiptLines };

struct Key {
  std::string_view name;
  Kind kind;
};

struct Command {
  std::string_view name;
  std::vector<Key> keys;  // in reading order
};

const std::vector<Command>& commands() {
  static const std::vector<Command> kCommands = {
      {"greet", {{"name", Kind::kText}}},
      {"print_receipt",
       {{"printerHost", Kind::kText},
        {"printerPort", Kind::kU16},
        {"storeName", Kind::kText},
        {"orderId", Kind::kText},
        {"lines", Kind::kReceiptLines},
        {"taxTotal", Kind::kF64},
        {"total", Kind::kF64},
        {"tenderType", Kind::kText},
        {"header", Kind::kOptionalText},
        {"footer", Kind::kOptionalText},
        {"unpaidNotice", Kind::kOptionalText},
        {"openDrawer", Kind::kOptionalBool}}},
      {"kick_cash_drawer", {{"printerHost", Kind::kText}, {"printerPort", Kind::kU16}}},
      {"verify_manager_pin", {{"pin", Kind::kText}, {"storedHash", Kind::kText}}},
      {"ostrel_connect",
       {{"nativeHandle", Kind::kU64},
        {"apiBaseUrl", Kind::kText},
        {"ostrelUrl", Kind::kText},
        {"payloadToken", Kind::kText},
        {"storeId", Kind::kOptionalI64}}},
      {"ostrel_disconnect", {{"nativeHandle", Kind::kU64}}},
      {"ostrel_update_token", {{"nativeHandle", Kind::kU64}, {"payloadToken", Kind::kText}}},
  };
  return kCommands;
}

// The key's reader alone: its error text, or nothing when it reads.
std::optional<std::string> read_key(const CommandArgs& args, const Key& key, std::string_view command) {
  const auto error_of = [](const auto& result) -> std::optional<std::string> {
    if (result) return std::nullopt;
    return result.error();
  };
  switch (key.kind) {
    case Kind::kText:
      return command == "greet" ? error_of(args.text(key.name, json::kExpectBorrowedString))
                                : error_of(args.text(key.name));
    case Kind::kU16: return error_of(args.u16(key.name));
    case Kind::kU64: return error_of(args.u64(key.name));
    case Kind::kF64: return error_of(args.f64(key.name));
    case Kind::kOptionalText: return error_of(args.optional_text(key.name));
    case Kind::kOptionalBool: return error_of(args.optional_bool(key.name));
    case Kind::kOptionalI64: return error_of(args.optional_i64(key.name));
    case Kind::kReceiptLines: return error_of(args.receipt_lines(key.name));
  }
  fail();
}

bool is_integer_in(const json::Value& v, std::int64_t low, std::uint64_t high) {
  if (v.kind() != json::ValueKind::kNumber) return false;
  const json::Number& n = v.number();
  switch (n.kind()) {
    case json::Number::Kind::kUnsigned: return n.unsigned_value() <= high;
    case json::Number::Kind::kNegative: return n.negative_value() >= low;
    case json::Number::Kind::kFloat: return false;
  }
  return false;
}

bool is_receipt_line(const json::Value& v) {
  const auto number = [](const json::Value& x) { return x.kind() == json::ValueKind::kNumber; };
  if (v.kind() == json::ValueKind::kArray) {
    const auto& a = v.array();
    return a.size() == 4 && a[0].kind() == json::ValueKind::kString && number(a[1]) && number(a[2]) && number(a[3]);
  }
  return v.kind() == json::ValueKind::kObject;  // the record reader decides the members' details
}

// Whether the member's JSON kind is what the key's type asks for; nothing when the kind alone does
// not say (an object as a receipt line: its members decide).
std::optional<bool> kind_fits(const json::Value* member, Kind kind) {
  const bool absent = member == nullptr || member->is_null();
  switch (kind) {
    case Kind::kText: return member != nullptr && member->kind() == json::ValueKind::kString;
    case Kind::kU16: return member != nullptr && is_integer_in(*member, 0, std::numeric_limits<std::uint16_t>::max());
    case Kind::kU64: return member != nullptr && is_integer_in(*member, 0, std::numeric_limits<std::uint64_t>::max());
    case Kind::kF64: return member != nullptr && member->kind() == json::ValueKind::kNumber;
    case Kind::kOptionalText: return absent || member->kind() == json::ValueKind::kString;
    case Kind::kOptionalBool: return absent || member->kind() == json::ValueKind::kBool;
    case Kind::kOptionalI64:
      return absent || is_integer_in(*member, std::numeric_limits<std::int64_t>::min(),
                                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
    case Kind::kReceiptLines: {
      if (member == nullptr || member->kind() != json::ValueKind::kArray) return false;
      bool objects = false;
      for (const json::Value& line : member->array()) {
        if (!is_receipt_line(line)) return false;
        objects = objects || line.kind() == json::ValueKind::kObject;
      }
      if (objects) return std::nullopt;
      return true;
    }
  }
  fail();
}

// The first key that does not read, with its error, as the command's reader must report it.
std::optional<std::string> first_refusal(const CommandArgs& args, const Command& command,
                                         const CommandArguments& arguments) {
  const json::Value* object = nullptr;
  if (const auto* value = std::get_if<json::Value>(&arguments); value && value->kind() == json::ValueKind::kObject) {
    object = value;
  }
  for (const Key& key : command.keys) {
    std::optional<std::string> error = read_key(args, key, command.name);
    const std::string frame =
        "invalid args `" + std::string(key.name) + "` for command `" + std::string(command.name) + "`: ";
    if (error) require(error->starts_with(frame) && error->size() > frame.size());
    if (object != nullptr) {
      const std::optional<bool> fits = kind_fits(object->object().find(key.name), key.kind);
      if (fits) require(*fits == !error);
    } else if (std::holds_alternative<json::Value>(arguments)) {
      // Not an object: every key is absent.
      const std::optional<bool> fits = kind_fits(nullptr, key.kind);
      if (fits) require(*fits == !error);
    } else {
      require(error.has_value());  // a bytes payload reads nothing
    }
    if (error) return error;
  }
  return std::nullopt;
}

template <class T>
void check_against_oracle(const ArgResult<T>& read, const std::optional<std::string>& refusal) {
  if (refusal) {
    require(!read && read.error() == *refusal);
  } else {
    require(read.has_value());
  }
}

json::Value optional_value(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// Reads `members` as the command's arguments again, with the command's own reader.
template <class Reader>
auto reread(std::string_view command, std::vector<json::Member> members, Reader reader) {
  const std::string text = json::to_json(json::Value(json::Object::from_members(std::move(members))));
  auto value = json::parse_value(text);
  require(value.has_value());  // the writer wrote what its reader refuses
  const CommandArguments arguments = std::move(*value);
  return reader(CommandArgs(command, arguments));
}

json::Value lines_value(const std::vector<escpos::ReceiptLineInput>& lines, bool as_objects) {
  json::Value::Array out;
  for (const escpos::ReceiptLineInput& line : lines) {
    if (as_objects) {
      out.emplace_back(json::Object::from_members({{"lineTotal", json::Value(line.line_total)},
                                                   {"name", json::Value(line.name)},
                                                   {"quantity", json::Value(line.quantity)},
                                                   {"unitPrice", json::Value(line.unit_price)}}));
    } else {
      out.emplace_back(json::Value::Array{json::Value(line.name), json::Value(line.quantity),
                                          json::Value(line.unit_price), json::Value(line.line_total)});
    }
  }
  return json::Value(std::move(out));
}

// Every control byte of the receipt belongs to one of its commands.
void check_receipt(const quorvel::PrintReceiptArgs& args) {
  const escpos::ReceiptRequest request = quorvel::receipt_request(args);
  require(request.opens_drawer == args.open_drawer.value_or(args.tender_type == escpos::kCashTender));
  const std::vector<std::uint8_t> bytes = escpos::build_receipt(request);
  static constexpr std::span<const std::uint8_t> kCommands[] = {escpos::kInit,       escpos::kCentre,  escpos::kLeft,
                                                                escpos::kBoldOn,     escpos::kBoldOff, escpos::kFullCut,
                                                                escpos::kDrawerPulse};
  std::size_t pulses = 0;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    if (b >= 0x20 && b != 0x7F) {
      ++i;
      continue;
    }
    if (b == '\n') {
      ++i;
      continue;
    }
    bool matched = false;
    for (std::span<const std::uint8_t> command : kCommands) {
      if (bytes.size() - i >= command.size() && std::equal(command.begin(), command.end(), bytes.begin() + i)) {
        if (command.data() == escpos::kDrawerPulse.data()) ++pulses;
        i += command.size();
        matched = true;
        break;
      }
    }
    require(matched);  // a control byte from the sale's texts reached the printer
  }
  require(pulses == (request.opens_drawer ? 1u : 0u));
}

void check_print_receipt(const CommandArgs& args, const std::optional<std::string>& refusal, bool objects) {
  const auto read = quorvel::internal::read_print_receipt_args(args);
  check_against_oracle(read, refusal);
  if (!read) return;
  const quorvel::PrintReceiptArgs& r = *read;
  std::vector<json::Member> members = {
      {"footer", optional_value(r.footer)},
      {"header", optional_value(r.header)},
      {"lines", lines_value(r.lines, objects)},
      {"orderId", json::Value(r.order_id)},
      {"printerHost", json::Value(r.printer_host)},
      {"printerPort", json::Value(r.printer_port)},
      {"storeName", json::Value(r.store_name)},
      {"taxTotal", json::Value(r.tax_total)},
      {"tenderType", json::Value(r.tender_type)},
      {"total", json::Value(r.total)},
      {"unpaidNotice", optional_value(r.unpaid_notice)},
  };
  if (r.open_drawer) members.push_back({"openDrawer", json::Value(*r.open_drawer)});
  const auto again = reread("print_receipt", std::move(members), quorvel::internal::read_print_receipt_args);
  require(again && *again == r);
  check_receipt(r);
}

// Records what the dispatcher hands the synchronisation layer, and answers each call at once.
class RecordingSync final : public quorvel::SyncCommands {
 public:
  std::optional<quorvel::internal::TokenUpdateArgs> updated;

  runtime::Task<std::expected<void, std::string>> ostrel_connect(quorvel::OstrelConnectArgs) override {
    std::abort();  // not dispatched here
  }
  runtime::Task<std::expected<void, std::string>> ostrel_disconnect(std::uint64_t) override { std::abort(); }
  std::expected<void, std::string> ostrel_update_token(std::uint64_t native_handle,
                                                       std::string payload_token) override {
    updated = quorvel::internal::TokenUpdateArgs{native_handle, std::move(payload_token)};
    return {};
  }
};

// Dispatches an inline command for real: it has replied, once, when the dispatcher returns.
quorvel::CommandReply dispatch(std::string_view command, const CommandArguments& arguments,
                               const std::shared_ptr<RecordingSync>& sync) {
  int replies = 0;
  std::optional<quorvel::CommandReply> reply;
  quorvel::NativeInvocation call{std::string(command), arguments, [&replies, &reply](quorvel::CommandReply r) {
                                   ++replies;
                                   reply = std::move(r);
                                 }};
  const quorvel::TillApp app{"fuzz.quorvel.till", sync};
  require(quorvel::dispatch_native_command(call, app));
  require(replies == 1 && reply.has_value());
  return std::move(*reply);
}

void check_dispatched(const Command& command, const CommandArgs& args, const CommandArguments& arguments,
                      const std::optional<std::string>& refusal) {
  auto sync = std::make_shared<RecordingSync>();
  const quorvel::CommandReply reply = dispatch(command.name, arguments, sync);
  if (refusal) {
    require(!reply && reply.error() == *refusal);
    require(!sync->updated);  // the command did not run
    return;
  }
  require(reply.has_value());
  if (command.name == "greet") {
    const auto name = quorvel::internal::read_greet_args(args);
    require(name && *reply == json::Value(quorvel::greeting(*name)));
    const auto again = reread("greet", {{"name", json::Value(*name)}}, quorvel::internal::read_greet_args);
    require(again && *again == *name);
  } else if (command.name == "ostrel_update_token") {
    const auto read = quorvel::internal::read_token_update_args(args);
    require(read && sync->updated && *sync->updated == *read && reply->is_null());
    const auto again =
        reread("ostrel_update_token",
               {{"nativeHandle", json::Value(read->native_handle)}, {"payloadToken", json::Value(read->payload_token)}},
               quorvel::internal::read_token_update_args);
    require(again && *again == *read);
  } else {
    fail();
  }
}

void check_connect(const CommandArgs& args, const std::optional<std::string>& refusal) {
  const auto read = quorvel::internal::read_connect_args(args);
  check_against_oracle(read, refusal);
  if (read) {
    std::vector<json::Member> members = {{"apiBaseUrl", json::Value(read->api_base_url)},
                                         {"nativeHandle", json::Value(read->native_handle)},
                                         {"ostrelUrl", json::Value(read->ostrel_url)},
                                         {"payloadToken", json::Value(read->payload_token)}};
    if (read->store_id) members.push_back({"storeId", json::Value(*read->store_id)});
    const auto again = reread("ostrel_connect", std::move(members), quorvel::internal::read_connect_args);
    require(again && *again == *read);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& table = commands();
  const Command& command = table[data[0] % table.size()];
  // The choice of row form for the written-back receipt lines comes from the same byte.
  const bool objects = (data[0] / table.size()) % 2 == 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  CommandArguments arguments;
  if (auto value = json::parse_value(text)) {
    arguments = std::move(*value);
  } else {
    arguments = quorvel::BytesPayload{std::vector<std::uint8_t>(data + 1, data + size)};
  }
  const CommandArgs args(command.name, arguments);
  const std::optional<std::string> refusal = first_refusal(args, command, arguments);

  if (command.name == "print_receipt") {
    check_print_receipt(args, refusal, objects);
  } else if (command.name == "kick_cash_drawer") {
    const auto read = quorvel::internal::read_printer_address(args);
    check_against_oracle(read, refusal);
    if (read) {
      const auto again = reread("kick_cash_drawer",
                                {{"printerHost", json::Value(read->host)}, {"printerPort", json::Value(read->port)}},
                                quorvel::internal::read_printer_address);
      require(again && *again == *read);
    }
  } else if (command.name == "verify_manager_pin") {
    // Not dispatched: the hash takes tens of milliseconds.
    const auto read = quorvel::internal::read_manager_pin_args(args);
    check_against_oracle(read, refusal);
    if (read) {
      const auto again = reread("verify_manager_pin",
                                {{"pin", json::Value(read->pin)}, {"storedHash", json::Value(read->stored_hash)}},
                                quorvel::internal::read_manager_pin_args);
      require(again && *again == *read);
    }
  } else if (command.name == "ostrel_connect") {
    check_connect(args, refusal);
  } else if (command.name == "ostrel_disconnect") {
    const auto read = quorvel::internal::read_disconnect_args(args);
    check_against_oracle(read, refusal);
  } else {
    check_dispatched(command, args, arguments, refusal);
  }
  return 0;
}
