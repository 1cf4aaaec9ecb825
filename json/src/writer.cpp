/*
 * Appends JSON text to one string and places the commas itself. has_members_ is a stack with one
 * entry per open array or object, telling whether it already holds something, and after_key_ marks
 * that a key awaits its value. Each value goes through before_value first; key does its own comma.
 * Calls must nest properly, and asserts check part of that.
 */
#include "json/writer.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <string>

#include "json/messages.hpp"

namespace json {

// In [1,2] the first element finds false and sets it, the second finds true and writes the comma.
// A value after a key writes none, since key has dealt with it. Outside any container nothing is
// put between values.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_members_.empty()) return;
  assert(has_members_.size() > 0);
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

namespace {

// Digits straight into the text, without a string of their own for each number.
template <class Integer>
void append_integer(std::string& out, Integer n) {
  char digits[24];  // 20 digits and a sign at most
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;  // the buffer is long enough for every 64-bit value
  out.append(digits, end);
}

}  // namespace

Writer& Writer::integer(std::int64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t n) {
  before_value();
  append_integer(out_, n);
  return *this;
}

Writer& Writer::floating(double x) {
  // JSON has no NaN or infinity, so they are written as null. This comes before before_value
  // because null calls it too; calling it twice would add a stray comma.
  if (!std::isfinite(x)) return null();
  before_value();
  append_float(out_, x, FloatStyle::kShortest);
  return *this;
}

Writer& Writer::number(const Number& n) {
  switch (n.kind()) {
    case Number::Kind::kUnsigned: return unsigned_integer(n.unsigned_value());
    case Number::Kind::kNegative: return integer(n.negative_value());
    case Number::Kind::kFloat: break;
  }
  return floating(n.float_value());
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

// The text goes in as it is, unchecked, so it must be one complete JSON value.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// Recurses once per level of nesting. Object members come out in the order that Object keeps,
// sorted by key.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return null();
    case ValueKind::kBool: return boolean(v.boolean());
    case ValueKind::kNumber: return number(v.number());
    case ValueKind::kString: return string(v.string());
    case ValueKind::kArray:
      begin_array();
      for (const Value& item : v.array()) value(item);
      return end_array();
    case ValueKind::kObject: break;
  }
  begin_object();
  for (const Member& member : v.object()) {
    key(member.key);
    value(member.value);
  }
  return end_object();
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  has_members_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  // A key still waiting for its value would leave the text malformed.
  assert(!has_members_.empty() && !after_key_);
  has_members_.pop_back();
  out_ += ']';
  return *this;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  has_members_.push_back(false);
  return *this;
}

Writer& Writer::key(std::string_view key) {
  assert(!has_members_.empty() && !after_key_);
  if (has_members_.back()) out_ += ',';
  has_members_.back() = true;
  append_quoted(out_, key);
  out_ += ':';
  // Makes the next before_value return early, so no comma lands between the colon and the value.
  after_key_ = true;
  return *this;
}

Writer& Writer::end_object() {
  assert(!has_members_.empty() && !after_key_);
  has_members_.pop_back();
  out_ += '}';
  return *this;
}

std::string to_json(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace json
