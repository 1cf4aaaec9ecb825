// Readers of the sync-line records from BSON. Each value reader is handed the parser of the
// enclosing document, positioned at the value, and the element's type; it reads the value when the
// type fits and otherwise reads it just far enough to describe it in the "invalid type" message
// (a nested document's size is checked before it is called a map, as a string's UTF-8 is).
#include "sync/binary_line.hpp"

#include <cmath>
#include <limits>

#include "bson/parser.hpp"
#include "json/messages.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {
namespace {

using bson::ElementType;
using bson::Parser;
using bson::Status;
template <class T>
using Result = bson::Result<T>;

constexpr std::string_view kExpectChecksum = "a number to interpret as a checksum";
constexpr std::string_view kExpectPriority = "a priority as an integer between 0 and 3 (inclusive)";
constexpr std::string_view kExpectTarget = "default or index";
constexpr std::string_view kExpectInt64 = json::type_name<std::int64_t>();
constexpr std::string_view kExpectInt32 = json::type_name<std::int32_t>();
constexpr std::string_view kExpectIndex = json::kIndexTypeName;
constexpr std::string_view kOpNames[] = {"CLEAR", "MOVE", "PUT", "REMOVE"};
constexpr std::string_view kReasonNames[] = {"default", "sub"};
constexpr std::string_view kLineKinds[] = {
    "checkpoint", "checkpoint_diff", "checkpoint_complete", "partial_checkpoint_complete",
    "data",       "token_expires_in"};

std::unexpected<bson::Error> custom(std::string message) {
  return std::unexpected(bson::Error{"custom " + message, std::nullopt});
}
std::unexpected<bson::Error> at(const Parser& p, std::string text) {
  return std::unexpected(bson::Error{std::move(text), p.offset()});
}
template <class T>
std::unexpected<bson::Error> error_of(Result<T>&& r) {
  return std::unexpected(std::move(r).error());
}

#define BSON_CAT2(a, b) a##b
#define BSON_CAT(a, b) BSON_CAT2(a, b)
// Returns the failure of `expr`; the name carries the line so that nested uses do not shadow.
#define BSON_TRY(expr)                                                               \
  do {                                                                               \
    if (auto BSON_CAT(bson_try_, __LINE__) = (expr); !BSON_CAT(bson_try_, __LINE__)) \
      return std::unexpected(std::move(BSON_CAT(bson_try_, __LINE__)).error());      \
  } while (0)

// The value element of type `t`, read and described as the messages name it.
Result<std::string> describe(Parser& p, ElementType t) {
  auto fmt = [](auto&& r, auto&& f) -> Result<std::string> {
    if (!r) return error_of(std::move(r));
    return f(*r);
  };
  switch (t) {
    case ElementType::kDouble:
      return fmt(p.read_double(),
                 [](double x) { return json::found_float(x, json::FloatStyle::kPlain); });
    case ElementType::kString:
      return fmt(p.read_string(), [](std::string_view s) { return json::found_string(s); });
    case ElementType::kDocument:
      return fmt(p.read_document(), [](const Parser&) { return std::string(json::kFoundMap); });
    case ElementType::kArray:
      return fmt(p.read_document(),
                 [](const Parser&) { return std::string(json::kFoundSequence); });
    case ElementType::kBinary:
      return fmt(p.read_binary(), [](auto) { return std::string(json::kFoundByteArray); });
    case ElementType::kObjectId:
      return fmt(p.read_object_id(), [](auto) { return std::string(json::kFoundByteArray); });
    case ElementType::kUndefined:
    case ElementType::kNull:
      return std::string(json::kFoundUnitValue);
    case ElementType::kBoolean:
      return fmt(p.read_bool(), [](bool b) { return json::found_boolean(b); });
    case ElementType::kDateTime:
    case ElementType::kTimestamp:
      return fmt(p.read_u64(), [](std::uint64_t n) { return json::found_integer(n); });
    case ElementType::kInt32:
      return fmt(p.read_i32(), [](std::int32_t n) { return json::found_integer(std::int64_t{n}); });
    case ElementType::kInt64:
      return fmt(p.read_i64(), [](std::int64_t n) { return json::found_integer(n); });
  }
  return std::string(json::kFoundUnitValue);
}

std::unexpected<bson::Error> wrong_type(Parser& p, ElementType t, std::string_view expected) {
  auto found = describe(p, t);
  if (!found) return error_of(std::move(found));
  return custom(json::invalid_type(*found, expected));
}

// Integers of the three kinds, widened: signed 32/64-bit or unsigned (date-time, timestamp).
struct Integer {
  bool is_unsigned = false;
  std::int64_t signed_value = 0;
  std::uint64_t unsigned_value = 0;
};

bool is_integer(ElementType t) {
  return t == ElementType::kInt32 || t == ElementType::kInt64 || t == ElementType::kDateTime ||
         t == ElementType::kTimestamp;
}

// REQUIRES: is_integer(t).
Result<Integer> read_integer(Parser& p, ElementType t) {
  Integer n;
  if (t == ElementType::kInt32) {
    auto v = p.read_i32();
    if (!v) return error_of(std::move(v));
    n.signed_value = *v;
  } else if (t == ElementType::kInt64) {
    auto v = p.read_i64();
    if (!v) return error_of(std::move(v));
    n.signed_value = *v;
  } else {
    auto v = p.read_u64();
    if (!v) return error_of(std::move(v));
    n.is_unsigned = true;
    n.unsigned_value = *v;
  }
  return n;
}

std::string found(const Integer& n) {
  return n.is_unsigned ? json::found_integer(n.unsigned_value)
                       : json::found_integer(n.signed_value);
}

Status read_op_id(Parser& p, ElementType t, std::int64_t& out) {
  if (t != ElementType::kString) return wrong_type(p, t, json::kExpectString);
  auto s = p.read_string();
  if (!s) return error_of(std::move(s));
  auto v = json::parse_decimal_int64(*s);
  if (!v) return custom(v.error().message());
  out = *v;
  return {};
}

Status read_optional_op_id(Parser& p, ElementType t, std::optional<std::int64_t>& out) {
  if (t == ElementType::kNull) {
    out.reset();
    return {};
  }
  std::int64_t v = 0;
  BSON_TRY(read_op_id(p, t, v));
  out = v;
  return {};
}

Status read_text(Parser& p, ElementType t, std::string& out) {
  if (t == ElementType::kString) {
    auto s = p.read_string();
    if (!s) return error_of(std::move(s));
    out.assign(*s);
    return {};
  }
  if (t == ElementType::kBinary || t == ElementType::kObjectId) {
    auto b = t == ElementType::kBinary ? p.read_binary() : p.read_object_id();
    if (!b) return error_of(std::move(b));
    if (bson::utf8_error(*b))
      return custom(json::invalid_value(json::kFoundByteArray, json::kExpectString));
    out.assign(reinterpret_cast<const char*>(b->data()), b->size());
    return {};
  }
  return wrong_type(p, t, json::kExpectString);
}

Status read_optional_text(Parser& p, ElementType t, std::optional<std::string>& out) {
  if (t == ElementType::kNull) {
    out.reset();
    return {};
  }
  std::string v;
  BSON_TRY(read_text(p, t, v));
  out = std::move(v);
  return {};
}

Status read_bool(Parser& p, ElementType t, bool& out) {
  if (t != ElementType::kBoolean) return wrong_type(p, t, json::kExpectBoolean);
  auto b = p.read_bool();
  if (!b) return error_of(std::move(b));
  out = *b;
  return {};
}

// A 64-bit value from -2^31 to 2^32-1, kept as its low 32 bits.
Status checksum_from_int64(std::int64_t v, std::uint32_t& out) {
  if (v < -2147483648LL || v > 4294967295LL)
    return custom(json::invalid_value(json::found_integer(v), "a 32-bit int"));
  out = static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
  return {};
}

// A whole finite double, converted with saturation and then held to the 64-bit rule.
Status checksum_from_double(double x, std::uint32_t& out) {
  if (!std::isfinite(x) || x != std::trunc(x))
    return custom(
        json::invalid_value(json::found_float(x, json::FloatStyle::kPlain), "a whole number"));
  std::int64_t whole = 0;
  if (x >= 9223372036854775807.0) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else if (x <= -9223372036854775808.0) {
    whole = std::numeric_limits<std::int64_t>::min();
  } else {
    whole = static_cast<std::int64_t>(x);
  }
  return checksum_from_int64(whole, out);
}

Status read_checksum(Parser& p, ElementType t, std::uint32_t& out) {
  if (t == ElementType::kDouble) {
    auto x = p.read_double();
    if (!x) return error_of(std::move(x));
    return checksum_from_double(*x, out);
  }
  if (!is_integer(t)) return wrong_type(p, t, kExpectChecksum);
  auto n = read_integer(p, t);
  if (!n) return error_of(std::move(n));
  if (t == ElementType::kInt32) {
    out = static_cast<std::uint32_t>(n->signed_value);
    return {};
  }
  if (n->is_unsigned) {
    if (n->unsigned_value > 4294967295u)
      return custom(json::invalid_value(found(*n), "a 32-bit int"));
    out = static_cast<std::uint32_t>(n->unsigned_value);
    return {};
  }
  return checksum_from_int64(n->signed_value, out);
}

Status read_priority(Parser& p, ElementType t, std::int32_t& out) {
  if (!is_integer(t)) return wrong_type(p, t, kExpectPriority);
  auto n = read_integer(p, t);
  if (!n) return error_of(std::move(n));
  const bool fits = n->is_unsigned
                        ? n->unsigned_value <= 2147483647u
                        : n->signed_value >= -2147483648LL && n->signed_value <= 2147483647LL;
  if (!fits) return custom("int too large");
  const auto value = n->is_unsigned ? static_cast<std::int32_t>(n->unsigned_value)
                                    : static_cast<std::int32_t>(n->signed_value);
  auto checked = check_bucket_priority(value);
  if (!checked) return custom(checked.error().display());
  out = *checked;
  return {};
}

Status read_optional_priority(Parser& p, ElementType t, std::optional<std::int32_t>& out) {
  if (t == ElementType::kNull) {
    out.reset();
    return {};
  }
  std::int32_t v = 0;
  BSON_TRY(read_priority(p, t, v));
  out = v;
  return {};
}

Status read_count(Parser& p, ElementType t, std::optional<std::int64_t>& out) {
  if (t == ElementType::kNull) {
    out.reset();
    return {};
  }
  if (!is_integer(t)) return wrong_type(p, t, kExpectInt64);
  auto n = read_integer(p, t);
  if (!n) return error_of(std::move(n));
  if (n->is_unsigned) {
    if (n->unsigned_value > 9223372036854775807u)
      return custom(json::invalid_value(found(*n), kExpectInt64));
    out = static_cast<std::int64_t>(n->unsigned_value);
  } else {
    out = n->signed_value;
  }
  return {};
}

Result<std::int32_t> read_int32(Parser& p, ElementType t) {
  if (!is_integer(t)) return wrong_type(p, t, kExpectInt32);
  auto n = read_integer(p, t);
  if (!n) return error_of(std::move(n));
  const bool fits = n->is_unsigned
                        ? n->unsigned_value <= 2147483647u
                        : n->signed_value >= -2147483648LL && n->signed_value <= 2147483647LL;
  if (!fits) return custom(json::invalid_value(found(*n), kExpectInt32));
  return n->is_unsigned ? static_cast<std::int32_t>(n->unsigned_value)
                        : static_cast<std::int32_t>(n->signed_value);
}

Result<std::uint64_t> read_index(Parser& p, ElementType t) {
  if (!is_integer(t)) return wrong_type(p, t, kExpectIndex);
  auto n = read_integer(p, t);
  if (!n) return error_of(std::move(n));
  if (n->is_unsigned) return n->unsigned_value;
  if (n->signed_value < 0) return custom(json::invalid_value(found(*n), kExpectIndex));
  return static_cast<std::uint64_t>(n->signed_value);
}

struct Element {
  ElementType type;
  std::string_view name;  // a view into the line
};

// The next element of a document: its type and name, or nothing at the document's final 0 byte.
Result<std::optional<Element>> next_element(Parser& p) {
  auto end = p.at_document_end();
  if (!end) return error_of(std::move(end));
  if (*end) return std::optional<Element>();
  auto t = p.read_element_type();
  if (!t) return error_of(std::move(t));
  auto k = p.read_key();
  if (!k) return error_of(std::move(k));
  return std::optional<Element>(Element{*t, *k});
}

template <class ReadElement>
Status read_list(Parser& p, ElementType t, ReadElement&& read_element) {
  if (t != ElementType::kArray) return wrong_type(p, t, json::kExpectSequence);
  auto inner = p.read_document();
  if (!inner) return error_of(std::move(inner));
  while (true) {
    auto e = next_element(*inner);
    if (!e) return error_of(std::move(e));
    if (!*e) return {};
    BSON_TRY(read_element(*inner, (*e)->type));
  }
}

// A list read whole into a vector that the records then share.
template <class T, class ReadOne>
Status read_shared_list(Parser& p, ElementType t, ReadOne&& read_one,
                        std::shared_ptr<const std::vector<T>>& out) {
  std::vector<T> list;
  BSON_TRY(read_list(p, t, [&](Parser& e, ElementType et) {
    return read_one(e, et, list.emplace_back());
  }));
  out = std::make_shared<const std::vector<T>>(std::move(list));
  return {};
}

struct Field {
  std::string_view name;
  bool required = true;
};

// A record in document form (fields by name, in any order, others skipped) or array form (fields
// by position; the end may stand only where the last field is due, and that field must then be
// optional). `read_field(index, parser, type)` reads one field's value.
template <class ReadField>
Status read_record(Parser& p, ElementType t, std::string_view record, std::span<const Field> fields,
                   ReadField&& read_field) {
  if (t != ElementType::kDocument && t != ElementType::kArray)
    return wrong_type(p, t, json::struct_expected(record));
  auto inner = p.read_document();
  if (!inner) return error_of(std::move(inner));
  if (t == ElementType::kArray) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      auto e = next_element(*inner);
      if (!e) return error_of(std::move(e));
      if (!*e) {
        if (fields[i].required)
          return custom(json::invalid_length(i, json::struct_with_elements(record, fields.size())));
        continue;  // the default stays; a further field meets the end of the array
      }
      BSON_TRY(read_field(i, *inner, (*e)->type));
    }
    return {};
  }
  std::uint32_t seen = 0;
  while (true) {
    auto e = next_element(*inner);
    if (!e) return error_of(std::move(e));
    if (!*e) break;
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != (*e)->name) ++i;
    if (i == fields.size()) {
      BSON_TRY(inner->skip_value((*e)->type));
      continue;
    }
    // A repeated field fails before its second value is read.
    if ((seen & (1u << i)) != 0) return custom(json::duplicate_field(fields[i].name));
    seen |= 1u << i;
    BSON_TRY(read_field(i, *inner, (*e)->type));
  }
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && (seen & (1u << i)) == 0)
      return custom(json::missing_field(fields[i].name));
  return {};
}

// A string of any text is the stream's default subscription; an int32 (sign-extended) or an
// unsigned value is an explicit subscription's index.
Status read_subscription_target(Parser& p, ElementType t, std::optional<std::uint64_t>& out) {
  if (t == ElementType::kString) {
    auto s = p.read_string();
    if (!s) return error_of(std::move(s));
    out.reset();
    return {};
  }
  if (t == ElementType::kInt32 || t == ElementType::kDateTime || t == ElementType::kTimestamp) {
    auto n = read_integer(p, t);
    if (!n) return error_of(std::move(n));
    out = n->is_unsigned ? n->unsigned_value : static_cast<std::uint64_t>(n->signed_value);
    return {};
  }
  return wrong_type(p, t, kExpectTarget);
}

Status read_op_type(Parser& p, ElementType t, OpType& out) {
  auto pick = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < std::size(kOpNames); ++i)
      if (kOpNames[i] == name) return i;
    return custom(json::unknown_variant(name, kOpNames));
  };
  if (t == ElementType::kString) {
    auto s = p.read_string();
    if (!s) return error_of(std::move(s));
    auto i = pick(*s);
    if (!i) return error_of(std::move(i));
    out = static_cast<OpType>(*i);
    return {};
  }
  if (t != ElementType::kDocument)
    return at(p, "expected enum, got " + std::to_string(static_cast<int>(t)));
  auto inner = p.read_document();
  if (!inner) return error_of(std::move(inner));
  auto e = next_element(*inner);
  if (!e) return error_of(std::move(e));
  if (!*e) return at(*inner, "unexpected end of document for enum variant");
  auto i = pick((*e)->name);
  if (!i) return error_of(std::move(i));
  // The text form's one-member object is not a form of the binary line.
  return at(*inner, "expected a string value");
}

Status read_reason(Parser& p, ElementType t, BucketSubscriptionReason& out) {
  auto pick = [&](std::string_view name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < std::size(kReasonNames); ++i)
      if (kReasonNames[i] == name) return i;
    return custom(json::unknown_variant(name, kReasonNames));
  };
  if (t == ElementType::kString) {
    auto s = p.read_string();
    if (!s) return error_of(std::move(s));
    auto i = pick(*s);
    if (!i) return error_of(std::move(i));
    return custom(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  }
  if (t != ElementType::kDocument)
    return at(p, "expected enum, got " + std::to_string(static_cast<int>(t)));
  auto inner = p.read_document();
  if (!inner) return error_of(std::move(inner));
  auto e = next_element(*inner);
  if (!e) return error_of(std::move(e));
  if (!*e) return at(*inner, "unexpected end of document for enum variant");
  auto i = pick((*e)->name);
  if (!i) return error_of(std::move(i));
  auto index = read_index(*inner, (*e)->type);
  if (!index) return error_of(std::move(index));
  out.kind = *i == 0 ? BucketSubscriptionReason::Kind::kDefaultStream
                     : BucketSubscriptionReason::Kind::kExplicitSubscription;
  out.index = *index;
  return {};  // elements after the first are not read
}

Status read_bucket_checksum(Parser& p, ElementType t, BucketChecksum& c) {
  static constexpr Field kFields[] = {
      {"bucket"}, {"checksum"}, {"priority", false}, {"count", false}, {"subscriptions", false}};
  BSON_TRY(read_record(
      p, t, "BucketChecksum", kFields, [&](std::size_t f, Parser& in, ElementType et) -> Status {
        switch (f) {
          case 0:
            return read_text(in, et, c.bucket);
          case 1:
            return read_checksum(in, et, c.checksum);
          case 2:
            return read_optional_priority(in, et, c.priority);
          case 3:
            return read_count(in, et, c.count);
          default:
            return read_shared_list(in, et, read_reason, c.subscriptions);
        }
      }));
  if (!c.subscriptions)
    c.subscriptions = std::make_shared<const std::vector<BucketSubscriptionReason>>();
  return {};
}

Status read_buckets(Parser& p, ElementType t, std::vector<BucketChecksum>& out) {
  out.clear();
  return read_list(p, t, [&](Parser& in, ElementType et) {
    return read_bucket_checksum(in, et, out.emplace_back());
  });
}

Status read_stream_error(Parser& p, ElementType t, StreamSubscriptionError& e) {
  static constexpr Field kFields[] = {{"subscription"}, {"message"}};
  return read_record(p, t, "StreamSubscriptionError", kFields,
                     [&](std::size_t f, Parser& in, ElementType et) -> Status {
                       if (f == 0) return read_subscription_target(in, et, e.explicit_index);
                       return read_text(in, et, e.message);
                     });
}

Status read_stream(Parser& p, ElementType t, StreamDescription& d) {
  static constexpr Field kFields[] = {{"name"}, {"is_default"}, {"errors"}};
  return read_record(
      p, t, "StreamDescription", kFields, [&](std::size_t f, Parser& in, ElementType et) -> Status {
        switch (f) {
          case 0:
            return read_text(in, et, d.name);
          case 1:
            return read_bool(in, et, d.is_default);
          default:
            return read_shared_list(in, et, read_stream_error, d.errors);
        }
      });
}

Status read_oplog_entry(Parser& p, ElementType t, OplogEntry& e) {
  static constexpr Field kFields[] = {
      {"checksum"},           {"op_id"},         {"op"},         {"object_id", false},
      {"object_type", false}, {"subkey", false}, {"data", false}};
  return read_record(p, t, "OplogEntry", kFields,
                     [&](std::size_t f, Parser& in, ElementType et) -> Status {
                       switch (f) {
                         case 0:
                           return read_checksum(in, et, e.checksum);
                         case 1:
                           return read_op_id(in, et, e.op_id);
                         case 2:
                           return read_op_type(in, et, e.op);
                         case 3:
                           return read_optional_text(in, et, e.object_id);
                         case 4:
                           return read_optional_text(in, et, e.object_type);
                         case 5:
                           return read_optional_text(in, et, e.subkey);
                         default:
                           return read_optional_text(in, et, e.data);
                       }
                     });
}

Result<SyncLine> read_line_value(Parser& p, ElementType t, std::string_view kind) {
  std::size_t index = 0;
  while (index < std::size(kLineKinds) && kLineKinds[index] != kind) ++index;
  switch (index) {
    case 0: {
      static constexpr Field kFields[] = {
          {"last_op_id"}, {"write_checkpoint", false}, {"buckets"}, {"streams", false}};
      Checkpoint c;
      BSON_TRY(read_record(p, t, "Checkpoint", kFields,
                           [&](std::size_t f, Parser& in, ElementType et) -> Status {
                             switch (f) {
                               case 0:
                                 return read_op_id(in, et, c.last_op_id);
                               case 1:
                                 return read_optional_op_id(in, et, c.write_checkpoint);
                               case 2:
                                 return read_buckets(in, et, c.buckets);
                               default:
                                 c.streams.clear();
                                 return read_list(in, et, [&](Parser& s, ElementType st) {
                                   return read_stream(s, st, c.streams.emplace_back());
                                 });
                             }
                           }));
      return SyncLine(std::move(c));
    }
    case 1: {
      static constexpr Field kFields[] = {
          {"last_op_id"}, {"updated_buckets"}, {"removed_buckets"}, {"write_checkpoint", false}};
      CheckpointDiff d;
      BSON_TRY(read_record(p, t, "CheckpointDiff", kFields,
                           [&](std::size_t f, Parser& in, ElementType et) -> Status {
                             switch (f) {
                               case 0:
                                 return read_op_id(in, et, d.last_op_id);
                               case 1:
                                 return read_buckets(in, et, d.updated_buckets);
                               case 2:
                                 d.removed_buckets.clear();
                                 return read_list(in, et, [&](Parser& s, ElementType st) {
                                   return read_text(s, st, d.removed_buckets.emplace_back());
                                 });
                               default:
                                 return read_optional_op_id(in, et, d.write_checkpoint);
                             }
                           }));
      return SyncLine(std::move(d));
    }
    case 2: {
      if (t != ElementType::kDocument && t != ElementType::kArray)
        return wrong_type(p, t, json::struct_expected("CheckpointComplete"));
      auto inner = p.read_document();
      if (!inner) return error_of(std::move(inner));
      // A document's members are walked (and so checked); an array's are never asked for.
      if (t == ElementType::kDocument) BSON_TRY(inner->skip_rest());
      return SyncLine(CheckpointComplete{});
    }
    case 3: {
      static constexpr Field kFields[] = {{"priority"}};
      CheckpointPartiallyComplete c;
      BSON_TRY(read_record(p, t, "CheckpointPartiallyComplete", kFields,
                           [&](std::size_t, Parser& in, ElementType et) {
                             return read_priority(in, et, c.priority);
                           }));
      return SyncLine(c);
    }
    case 4: {
      static constexpr Field kFields[] = {{"bucket"}, {"data"}};
      DataLine d;
      BSON_TRY(read_record(p, t, "DataLine", kFields,
                           [&](std::size_t f, Parser& in, ElementType et) -> Status {
                             if (f == 0) return read_text(in, et, d.bucket);
                             d.data.clear();
                             return read_list(in, et, [&](Parser& e, ElementType ot) {
                               return read_oplog_entry(e, ot, d.data.emplace_back());
                             });
                           }));
      return SyncLine(std::move(d));
    }
    case 5: {
      auto seconds = read_int32(p, t);
      if (!seconds) return error_of(std::move(seconds));
      return SyncLine(TokenExpiresIn{*seconds});
    }
    default:
      BSON_TRY(p.skip_value(t));
      return SyncLine(UnknownLine{});
  }
}

// Only the first element of the line's document is read.
Result<SyncLine> read_line(std::span<const std::uint8_t> bytes) {
  auto doc = Parser::open_line(bytes);
  if (!doc) return error_of(std::move(doc));
  auto e = next_element(*doc);
  if (!e) return error_of(std::move(e));
  if (!*e) return at(*doc, "unexpected end of document for enum variant");
  return read_line_value(*doc, (*e)->type, (*e)->name);
}

}  // namespace

CoreResult<ReceivedLine> read_binary_line(std::span<const std::uint8_t> bytes) {
  auto line = read_line(bytes);
  if (!line) {
    bson::Error e = std::move(line).error();
    return fail(CoreError::sync_protocol("invalid binary line",
                                         ErrorCause::bson(e.offset, std::move(e.text))));
  }
  return ReceivedLine{ReceivedLine::Kind::kBinary, bytes.size(), std::move(*line)};
}

}  // namespace ostrel::core
