// The web-platform-tests' URL suites, read with the project's own JSON layer. The suites live outside
// the repository (QUORVEL_CONFORMANCE_DIR, the folder that holds wpt/); a missing or unreadable file
// fails the test that asked for it.
//
//   const auto suite = url_test::load_suite("urltestdata.json");
//   if (!suite) return;
//   for (const json::Value& c : suite->array()) {
//     if (url_test::is_string(url_test::member(c, "input"))) ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace url_test {

// The suite `name` of wpt/ as an array of cases; none (and a test failure) when it cannot be read.
inline std::optional<json::Value> load_suite(std::string_view name) {
  const std::filesystem::path path = std::filesystem::path(QUORVEL_CONFORMANCE_DIR) / "wpt" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "conformance suite missing: " << path
                  << " (point QUORVEL_CONFORMANCE_DIR at the folder that holds wpt/)";
    return std::nullopt;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto value = json::parse_value(text);
  if (!value) {
    ADD_FAILURE() << path << ": " << value.error().display();
    return std::nullopt;
  }
  if (value->kind() != json::ValueKind::kArray) {
    ADD_FAILURE() << path << ": not an array of cases";
    return std::nullopt;
  }
  return std::move(*value);
}

// The member `key` of a case, or null when the case is no object or has no such member.
inline const json::Value* member(const json::Value& object, std::string_view key) {
  return object.kind() == json::ValueKind::kObject ? object.object().find(key) : nullptr;
}

inline bool is_string(const json::Value* v) { return v != nullptr && v->kind() == json::ValueKind::kString; }

// One line per reason cases of `suite` were passed over, with how many.
inline void print_skips(std::string_view suite, const std::map<std::string, int>& skipped) {
  for (const auto& [why, count] : skipped) {
    std::cout << "[ SKIPPED  ] " << suite << ": " << count << " case(s): " << why << "\n";
  }
}

}  // namespace url_test
