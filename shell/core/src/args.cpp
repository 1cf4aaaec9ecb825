/*
 * Turns an invocation's JSON text into a record and reads typed values out of it by key. Each
 * getter looks the key up with find(), then reports an absent key through missing() and a failed
 * conversion through invalid(), so a handler can pass the error straight to the page. What array()
 * and object() return refers into record_, so the Args must outlive it; string() returns a copy.
 */
#include "args.hpp"

#include "json/convert.hpp"

namespace shell::internal {

std::expected<Args, std::string> Args::parse(const Invocation& call) {
  std::string command(call.plugin_command());
  auto value = json::parse_value(call.args);
  if (!value) return std::unexpected("invalid args for command `" + command + "`: " + value.error().display());
  if (value->kind() != json::ValueKind::kObject) {
    return std::unexpected("invalid args for command `" + command + "`: expected a record, found " +
                           json::describe(*value));
  }
  return Args(std::move(command), std::move(*value));
}

std::string Args::invalid(std::string_view key, std::string_view error) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(error);
}

// The text nests on purpose: key `event` of `listen` gives "invalid args `event` for command
// `listen`: command listen missing required key event".
std::string Args::missing(std::string_view key) const {
  return invalid(key, "command " + command_ + " missing required key " + std::string(key));
}

std::expected<std::string, std::string> Args::string(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto text = json::get_string(*v);
  if (!text) return std::unexpected(invalid(key, text.error().display()));
  return std::string(*text);
}

// Being defined in this source file, the template serves other files only through the three
// wrappers below. A key holding JSON null counts as present, so it goes to the conversion instead
// of missing().
template <class T>
std::expected<T, std::string> Args::integer(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto n = json::get_int<T>(*v);
  if (!n) return std::unexpected(invalid(key, n.error().display()));
  return *n;
}

std::expected<std::uint64_t, std::string> Args::u64(std::string_view key) const { return integer<std::uint64_t>(key); }
std::expected<std::uint32_t, std::string> Args::u32(std::string_view key) const { return integer<std::uint32_t>(key); }
std::expected<std::uint16_t, std::string> Args::u16(std::string_view key) const { return integer<std::uint16_t>(key); }

std::expected<std::span<const json::Value>, std::string> Args::array(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto items = json::get_array(*v);
  if (!items) return std::unexpected(invalid(key, items.error().display()));
  return *items;
}

std::expected<const json::Object*, std::string> Args::object(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return std::unexpected(missing(key));
  auto record = json::get_object(*v, "a record");
  if (!record) return std::unexpected(invalid(key, record.error().display()));
  return *record;
}

}  // namespace shell::internal
