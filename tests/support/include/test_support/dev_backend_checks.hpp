// What the C++ tests that drive the development back end ask of its control API, with GoogleTest's
// checks: a request that must answer 200 with JSON, the mark of the log's last entry, and whole
// numbers that may travel as decimal text.
//
//   const std::int64_t mark = test_support::log_mark(*backend);
//   ... the code under test ...
//   json::Value entries = test_support::control_ok(*backend, "GET", "/log?after=" + std::to_string(mark));
#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "json/value.hpp"
#include "test_support/dev_backend.hpp"

namespace test_support {

// A whole number, or -1: a JSON integer, or one in decimal text (positions travel as text in the
// sync stream's requests).
inline std::int64_t integer_of(const json::Value& value) {
  if (value.kind() == json::ValueKind::kString) {
    const std::string& text = value.string();
    std::int64_t out = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() ? out : -1;
  }
  return json::get_int<std::int64_t>(value).value_or(-1);
}

// One control request that must answer 200; its body as JSON. A failed check gives null.
inline json::Value control_ok(const DevBackend& backend, std::string_view method, std::string_view path,
                              std::string_view body = {}) {
  auto reply = backend.control(method, path, body);
  EXPECT_TRUE(reply) << reply.error();
  if (!reply) return json::Value();
  EXPECT_EQ(reply->status, 200) << method << " " << path << ": " << reply->body.substr(0, 500);
  auto value = reply->json();
  EXPECT_TRUE(value) << reply->body.substr(0, 500);
  return value ? std::move(*value) : json::Value();
}

// The number of the back end's last log entry (0 for none): what comes after it is logged after
// this call.
inline std::int64_t log_mark(const DevBackend& backend) {
  const json::Value reply = control_ok(backend, "GET", "/log?after=999999999");
  const json::Value* last = reply.kind() == json::ValueKind::kObject ? reply.object().find("last") : nullptr;
  return last ? integer_of(*last) : 0;
}

}  // namespace test_support
