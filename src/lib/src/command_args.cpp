/*
 * Converts single members of an invocation's JSON arguments into owned C++ values. Each public
 * reader finds its member through `required` or `member`, hands it to a JSON getter and passes a
 * getter's error through `failure`, which adds the key and command. The two lookups decide what
 * absence means: `required` turns it into an error, while the optional readers take a null pointer
 * or a JSON null as none. Nothing is cached or changed, so readers may be called in any order.
 */
#include "command_args.hpp"

#include <cstdint>
#include <utility>

#include "base/try.hpp"
#include "json/convert.hpp"
#include "json/error.hpp"
#include "json/record.hpp"

namespace quorvel::internal {
namespace {

// Its error is the bare conversion message; `receipt_lines` adds the key and command before the
// page sees it.
json::Result<ReceiptLineInput> convert_receipt_line(const json::Value& value) {
  enum class Id : std::uint8_t { kName, kQuantity, kUnitPrice, kLineTotal };
  // Pairs each wire name with an Id, so the switch below selects by Id and does not depend on a
  // field's position.
  static constexpr auto kFields = json::named_fields<Id>(
      {{Id::kName, "name"}, {Id::kQuantity, "quantity"}, {Id::kUnitPrice, "unitPrice"}, {Id::kLineTotal, "lineTotal"}});
  static constexpr json::RecordShape kShape{"ReceiptLineInput", kFields, json::ArrayForm::kAllFields};
  ReceiptLineInput line;
  const auto number_into = [](double& target, const json::Value& v) -> json::Status {
    QUORVEL_TRY_ASSIGN(target, json::get_double(v));
    return {};
  };
  QUORVEL_TRY(json::convert_record(value, kShape, [&](std::size_t field, const json::Value& v) -> json::Status {
    switch (kFields.id(field)) {
      case Id::kName: {
        QUORVEL_TRY_ASSIGN(const std::string_view name, json::get_string(v));
        // `name` is only a view, so the line takes its own copy and can outlive the JSON value.
        line.name = std::string(name);
        return {};
      }
      case Id::kQuantity: return number_into(line.quantity, v);
      case Id::kUnitPrice: return number_into(line.unit_price, v);
      case Id::kLineTotal: return number_into(line.line_total, v);
    }
    // Every Id returns from its own case above. An Id added without a case would reach this point,
    // which is undefined behaviour rather than an error.
    std::unreachable();
  }));
  return line;
}

}  // namespace

// For key `total` of `print_receipt` the text starts "invalid args `total` for command
// `print_receipt`: ", followed by the error.
std::string CommandArgs::failure(std::string_view key, std::string_view error) const {
  std::string text = "invalid args `";
  text.append(key).append("` for command `").append(command_).append("`: ").append(error);
  return text;
}

// The pointer refers into `arguments_` and stays valid only as long as those arguments do; nothing
// is copied here.
ArgResult<const json::Value*> CommandArgs::member(std::string_view key) const {
  // A bytes payload is an error even for an optional key, since it is tested before absence can be
  // considered.
  if (std::holds_alternative<BytesPayload>(arguments_)) {
    return std::unexpected(failure(key, "command " + std::string(command_) + " expected a value for key " +
                                            std::string(key) + " but the IPC call used a bytes payload"));
  }
  const json::Value& value = std::get<json::Value>(arguments_);
  // Arguments that are JSON but not an object count as having no members: required keys are then
  // reported missing and optional ones are none.
  if (value.kind() != json::ValueKind::kObject) return nullptr;
  return value.object().find(key);
}

ArgResult<const json::Value*> CommandArgs::required(std::string_view key) const {
  auto value = member(key);
  // Only an absent key is missing. A present null passes on to the caller's getter, and an error
  // from `member` is returned unchanged because the test stops at `value`.
  if (value && *value == nullptr) {
    return std::unexpected(
        failure(key, "command " + std::string(command_) + " missing required key " + std::string(key)));
  }
  return value;
}

ArgResult<std::string> CommandArgs::text(std::string_view key, std::string_view expected) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, required(key));
  auto text = json::get_string(*value, expected);
  if (!text) return std::unexpected(failure(key, text.error().message()));
  return std::string(*text);
}

ArgResult<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, member(key));
  // Null is tested before conversion, so that an explicit null means none instead of reaching the
  // string getter.
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  auto text = json::get_string(*value);
  if (!text) return std::unexpected(failure(key, text.error().message()));
  return std::optional<std::string>(std::string(*text));
}

ArgResult<std::optional<bool>> CommandArgs::optional_bool(std::string_view key) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, member(key));
  if (value == nullptr || value->is_null()) return std::optional<bool>();
  auto flag = json::get_bool(*value);
  if (!flag) return std::unexpected(failure(key, flag.error().message()));
  // Three outcomes stay distinct: none, true and false. For `openDrawer` an explicit false must
  // not collapse into none, which would let a cash tender open the drawer.
  return std::optional<bool>(*flag);
}

ArgResult<std::uint16_t> CommandArgs::u16(std::string_view key) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, required(key));
  // The getter is given the target width, so no wider number is narrowed here.
  auto n = json::get_int<std::uint16_t>(*value);
  if (!n) return std::unexpected(failure(key, n.error().message()));
  return *n;
}

ArgResult<std::uint64_t> CommandArgs::u64(std::string_view key) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, required(key));
  auto n = json::get_int<std::uint64_t>(*value);
  if (!n) return std::unexpected(failure(key, n.error().message()));
  return *n;
}

ArgResult<std::optional<std::int64_t>> CommandArgs::optional_i64(std::string_view key) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, member(key));
  if (value == nullptr || value->is_null()) return std::optional<std::int64_t>();
  auto n = json::get_int<std::int64_t>(*value);
  if (!n) return std::unexpected(failure(key, n.error().message()));
  return std::optional<std::int64_t>(*n);
}

ArgResult<double> CommandArgs::f64(std::string_view key) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, required(key));
  auto x = json::get_double(*value);
  if (!x) return std::unexpected(failure(key, x.error().message()));
  return *x;
}

ArgResult<std::vector<ReceiptLineInput>> CommandArgs::receipt_lines(std::string_view key) const {
  QUORVEL_TRY_ASSIGN(const json::Value* value, required(key));
  auto items = json::get_array(*value);
  if (!items) return std::unexpected(failure(key, items.error().message()));
  std::vector<ReceiptLineInput> lines;
  lines.reserve(items->size());
  for (const json::Value& item : *items) {
    auto line = convert_receipt_line(item);
    // The first line that fails rejects the whole list and drops those already converted. The
    // prefix names the list's key, not the item's index. An empty array is accepted and gives no
    // lines.
    if (!line) return std::unexpected(failure(key, line.error().message()));
    lines.push_back(std::move(*line));
  }
  return lines;
}

}  // namespace quorvel::internal
