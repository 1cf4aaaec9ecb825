// A generic JSON value, for the places that need one: the arguments of a native command, the
// parameters of a stream, members held until a record has ended.
//
// Numbers keep the class of their written form (json::Number). An object holds one member per key
// in ascending byte order of the keys, which is the order the writer uses; when a text gives a key
// twice, the last value counts.
//
//   json::Result<json::Value> v = json::parse_value(R"({"b":1,"a":[true,null]})");
//   const json::Value* a = v->object().find("a");   // [true,null]
//   json::to_json(*v);                                // {"a":[true,null],"b":1}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/error.hpp"
#include "json/number.hpp"
#include "json/reader.hpp"

namespace json {

class Value;
struct Member;

class Object {
 public:
  using const_iterator = std::vector<Member>::const_iterator;

  Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;
  ~Object();

  // Sorts by key and keeps the last member of each key.
  static Object from_members(std::vector<Member> members);

  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  Value& insert_or_assign(std::string key, Value value);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::vector<Member> members_;  // ascending keys, no two alike
};

class Value {
 public:
  using Array = std::vector<Value>;

  Value() = default;                            // null
  Value(std::nullptr_t) {}                      // NOLINT: a JSON value converts from each of its kinds
  Value(bool b) : v_(b) {}                      // NOLINT
  Value(Number n) : v_(n) {}                    // NOLINT
  Value(double x) : v_(Number::floating(x)) {}  // NOLINT
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T n)  // NOLINT
      : v_(std::is_signed_v<T> ? Number::signed_integer(static_cast<std::int64_t>(n))
                               : Number::unsigned_integer(static_cast<std::uint64_t>(n))) {}
  Value(std::string s) : v_(std::move(s)) {}         // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}       // NOLINT
  Value(Array a) : v_(std::move(a)) {}               // NOLINT
  Value(Object o) : v_(std::move(o)) {}              // NOLINT

  ValueKind kind() const { return static_cast<ValueKind>(v_.index()); }
  bool is_null() const { return kind() == ValueKind::kNull; }

  // REQUIRES: the value is of that kind.
  bool boolean() const { return std::get<bool>(v_); }
  const Number& number() const { return std::get<Number>(v_); }
  const std::string& string() const { return std::get<std::string>(v_); }
  const Array& array() const { return std::get<Array>(v_); }
  Array& array() { return std::get<Array>(v_); }
  const Object& object() const { return std::get<Object>(v_); }
  Object& object() { return std::get<Object>(v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  // In the order of ValueKind.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;

  friend bool operator==(const Member&, const Member&) = default;
};

// Reads the next value into a Value; its arrays and objects count towards the nesting limit.
Result<Value> read_value(Reader& r);
// Reads `text` as one whole document.
Result<Value> parse_value(std::string_view text);

// The found-value description of the messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& v);

}  // namespace json
