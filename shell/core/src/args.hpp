// Reading the argument record of a plugin command, with the texts the page gets for a bad one:
// "invalid args `{key}` for command `{command}`: {error}", where a missing key's {error} is
// "command {command} missing required key {key}".
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "json/value.hpp"
#include "shell/invocation.hpp"

namespace shell::internal {

class Args {
 public:
  // Fails when the text is not a JSON object.
  static std::expected<Args, std::string> parse(const Invocation& call);

  // nullptr when absent.
  const json::Value* find(std::string_view key) const { return record_.object().find(key); }

  std::expected<std::string, std::string> string(std::string_view key) const;
  std::expected<std::uint64_t, std::string> u64(std::string_view key) const;
  std::expected<std::uint32_t, std::string> u32(std::string_view key) const;
  std::expected<std::uint16_t, std::string> u16(std::string_view key) const;
  std::expected<std::span<const json::Value>, std::string> array(std::string_view key) const;
  // REQUIRES: the key is present.
  std::expected<const json::Object*, std::string> object(std::string_view key) const;

  std::string invalid(std::string_view key, std::string_view error) const;
  std::string missing(std::string_view key) const;

 private:
  Args(std::string command, json::Value record) : command_(std::move(command)), record_(std::move(record)) {}
  template <class T>
  std::expected<T, std::string> integer(std::string_view key) const;

  std::string command_;
  json::Value record_;
};

}  // namespace shell::internal
