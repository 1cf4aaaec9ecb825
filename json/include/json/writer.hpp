// The compact JSON writer: no blanks or line breaks; strings escaped minimally; floats in their
// shortest form (FloatStyle::kShortest), non-finite floats as null; members in the order the
// caller writes them (records: field order), and map members in ascending byte order of their
// keys (write_map, and every json::Object).
//
//   json::Writer w;
//   w.begin_object().key("op").string("PUT").key("n").integer(-1).end_object();
//   w.str();   // {"op":"PUT","n":-1}
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/number.hpp"
#include "json/value.hpp"

namespace json {

class Writer {
 public:
  Writer& null();
  Writer& boolean(bool b);
  Writer& integer(std::int64_t n);
  Writer& unsigned_integer(std::uint64_t n);
  Writer& floating(double x);  // NaN and the infinities are written as null
  Writer& number(const Number& n);
  Writer& string(std::string_view text);
  // REQUIRES: `json` is one well-formed JSON value; it is copied unchanged.
  Writer& raw(std::string_view json);
  Writer& value(const Value& v);

  Writer& begin_array();
  Writer& end_array();
  Writer& begin_object();
  // REQUIRES: inside an object, where a key is due; the member's value is written next.
  Writer& key(std::string_view key);
  Writer& end_object();

  // Room for `bytes` of text in all, for a caller that knows roughly how long its document gets.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();

  std::string out_;
  // One entry per open array or object: whether a member has been written into it yet.
  std::vector<bool> has_members_;
  bool after_key_ = false;
};

// Writes `map` as an object in ascending byte order of its keys, whatever the map's own order;
// `write_value(writer, mapped)` writes each value.
template <class Map, class F>
void write_map(Writer& w, const Map& map, F&& write_value) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
  w.begin_object();
  for (const auto* entry : entries) {
    w.key(entry->first);
    write_value(w, entry->second);
  }
  w.end_object();
}

// The compact text of `v`.
std::string to_json(const Value& v);

}  // namespace json
