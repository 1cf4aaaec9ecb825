/*
 * Builds a tree of values from a reader and keeps the members of an object in a sequence sorted by
 * key, with no key twice. read_value calls itself for array elements and member values, gathers
 * the members in document order and passes them to from_members, which sets up the sorted form.
 * Lookup, insertion and comparison all rest on that order.
 */
#include "json/value.hpp"

#include <algorithm>

#include "base/try.hpp"

namespace json {

Object::Object() = default;
Object::Object(const Object&) = default;
Object::Object(Object&&) noexcept = default;
Object& Object::operator=(const Object&) = default;
Object& Object::operator=(Object&&) noexcept = default;
Object::~Object() = default;

// Sorting once at the end avoids shifting members on each insertion. The sort has to be stable, or
// which of two equal keys survives would be left to chance.
Object Object::from_members(std::vector<Member> members) {
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  // Of equal keys, stable sorting kept document order: the last one counts.
  Object out;
  out.members_.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // A member is dropped when its right neighbour has the same key: a:1, b:2, a:3 sorts to a:1,
    // a:3, b:2 and leaves a:3, b:2.
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    out.members_.push_back(std::move(members[i]));
  }
  return out;
}

std::size_t Object::size() const { return members_.size(); }
bool Object::empty() const { return members_.empty(); }
Object::const_iterator Object::begin() const { return members_.begin(); }
Object::const_iterator Object::end() const { return members_.end(); }

// Binary search, which needs the members sorted. Returns null when the key is absent.
const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.key < k; });
  if (it == members_.end() || it->key != key) return nullptr;
  return &it->value;
}

// The cast is sound because this object is not const here.
Value* Object::find(std::string_view key) { return const_cast<Value*>(static_cast<const Object*>(this)->find(key)); }

// A new member goes in where lower_bound found its place, which keeps the order; an existing one
// keeps its key and has its value replaced.
Value& Object::insert_or_assign(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.key < k; });
  if (it != members_.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->value;
}

// Since both sides are sorted, the order in which members were written doesn't matter.
bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

// Consumes one whole value, nested ones included. An error at any depth ends the read, and what
// was gathered so far is discarded.
Result<Value> read_value(Reader& r) {
  auto kind = r.peek();
  if (!kind) return std::unexpected<Error>(std::move(kind).error());
  switch (*kind) {
    case ValueKind::kNull: {
      QUORVEL_TRY(r.read_null(kFoundNull));
      return Value();
    }
    case ValueKind::kBool: {
      auto b = r.read_bool();
      if (!b) return std::unexpected<Error>(std::move(b).error());
      return Value(*b);
    }
    case ValueKind::kNumber: {
      auto n = r.read_number({});
      if (!n) return std::unexpected<Error>(std::move(n).error());
      return Value(n->value);
    }
    case ValueKind::kString: {
      auto s = r.read_string();
      if (!s) return std::unexpected<Error>(std::move(s).error());
      return Value(std::move(*s));
    }
    case ValueKind::kArray: {
      QUORVEL_TRY(r.begin_array());
      Value::Array items;
      while (true) {
        auto more = r.next_element();
        if (!more) return std::unexpected<Error>(std::move(more).error());
        if (!*more) break;
        auto item = read_value(r);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return Value(std::move(items));
    }
    case ValueKind::kObject: {
      QUORVEL_TRY(r.begin_object(kFoundMap));
      std::vector<Member> members;
      while (true) {
        auto key = r.next_key();
        if (!key) return std::unexpected<Error>(std::move(key).error());
        if (!*key) break;
        // The name is copied before the value is read, since an escaped key is a view of the
        // reader's scratch, which the value may overwrite.
        std::string name((*key)->text);
        auto value = read_value(r);
        if (!value) return value;
        members.push_back(Member{std::move(name), std::move(*value)});
      }
      return Value(Object::from_members(std::move(members)));
    }
  }
  return Value();
}

Result<Value> parse_value(std::string_view text) { return read_document(text, read_value); }

std::string describe(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return std::string(kFoundNull);
    case ValueKind::kBool: return found_boolean(v.boolean());
    case ValueKind::kNumber: return describe(v.number());
    case ValueKind::kString: return found_string(v.string());
    case ValueKind::kArray: return std::string(kFoundSequence);
    case ValueKind::kObject: break;
  }
  return std::string(kFoundMap);
}

}  // namespace json
