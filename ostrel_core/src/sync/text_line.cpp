// The JSON form of a sync line: an object with one member whose key names the kind. Records take
// the object form (members in any order) or the array form (members in declared order, optional
// ones may be cut off at the end).
#include <cmath>
#include <limits>

#include "base/try.hpp"
#include "json/json.hpp"
#include "sync/line_records.hpp"
#include "sync/sync_status.hpp"

namespace ostrel::core {
namespace {

using json::Field;
using json::Presence;
using json::Reader;
using json::RecordShape;
using json::Status;

constexpr std::string_view kExpectChecksum = "a number to interpret as a checksum";
constexpr std::string_view kExpectPriority =
    "a priority as an integer between 0 and 3 (inclusive)";
constexpr std::string_view kExpectTarget = "default or index";
constexpr std::string_view kOpNames[] = {"CLEAR", "MOVE", "PUT", "REMOVE"};
constexpr std::string_view kReasonNames[] = {"default", "sub"};
constexpr std::string_view kLineKinds[] = {"checkpoint",  "checkpoint_diff",
                                           "checkpoint_complete",
                                           "partial_checkpoint_complete",
                                           "data",        "token_expires_in"};

template <class T>
std::unexpected<json::Error> error_of(json::Result<T>&& r) {
  return std::unexpected<json::Error>(std::move(r).error());
}

Status read_op_id(Reader& r, std::int64_t& out) {
  auto s = r.read_string_token(json::kExpectString);
  if (!s) return error_of(std::move(s));
  auto v = r.located(json::parse_decimal_int64(s->text));
  if (!v) return error_of(std::move(v));
  out = *v;
  return {};
}

Status read_optional_op_id(Reader& r, std::optional<std::int64_t>& out) {
  auto null = r.skip_null();
  if (!null) return error_of(std::move(null));
  if (*null) {
    out.reset();
    return {};
  }
  std::int64_t v = 0;
  QUORVEL_TRY(read_op_id(r, v));
  out = v;
  return {};
}

// An integer from -2^31 to 2^32-1, or a whole finite float in that range, kept as its low 32 bits.
Status read_checksum(Reader& r, std::uint32_t& out) {
  auto n = r.read_number(kExpectChecksum);
  if (!n) return error_of(std::move(n));
  const json::Number& v = n->value;
  std::int64_t whole = 0;
  std::string found;
  switch (v.kind()) {
    case json::Number::Kind::kUnsigned:
      if (v.unsigned_value() > 4294967295u)
        return r.fail(json::invalid_value(json::describe(v), "a 32-bit int"));
      out = static_cast<std::uint32_t>(v.unsigned_value());
      return {};
    case json::Number::Kind::kNegative:
      whole = v.negative_value();
      found = json::describe(v);
      break;
    case json::Number::Kind::kFloat: {
      double x = v.float_value();
      if (!std::isfinite(x) || x != std::trunc(x))
        return r.fail(json::invalid_value(json::found_float(x), "a whole number"));
      // Saturating conversion; the range test below refuses what saturated.
      if (x >= 9223372036854775807.0) {
        whole = std::numeric_limits<std::int64_t>::max();
      } else if (x <= -9223372036854775808.0) {
        whole = std::numeric_limits<std::int64_t>::min();
      } else {
        whole = static_cast<std::int64_t>(x);
      }
      found = json::found_integer(whole);
      break;
    }
  }
  if (whole < -2147483648LL || whole > 4294967295LL)
    return r.fail(json::invalid_value(found, "a 32-bit int"));
  out = static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
  return {};
}

Status read_priority(Reader& r, std::int32_t& out) {
  auto n = r.read_number(kExpectPriority);
  if (!n) return error_of(std::move(n));
  const json::Number& v = n->value;
  if (v.is_float()) return r.fail(json::invalid_type(json::describe(v), kExpectPriority));
  std::int64_t value = 0;
  if (v.kind() == json::Number::Kind::kUnsigned) {
    if (v.unsigned_value() > 2147483647u) return r.fail("int too large");
    value = static_cast<std::int64_t>(v.unsigned_value());
  } else {
    if (v.negative_value() < -2147483648LL) return r.fail("int too large");
    value = v.negative_value();
  }
  auto checked = check_bucket_priority(static_cast<std::int32_t>(value));
  if (!checked) return r.fail(checked.error().display());
  out = *checked;
  return {};
}

Status read_optional_priority(Reader& r, std::optional<std::int32_t>& out) {
  auto null = r.skip_null();
  if (!null) return error_of(std::move(null));
  if (*null) {
    out.reset();
    return {};
  }
  std::int32_t v = 0;
  QUORVEL_TRY(read_priority(r, v));
  out = v;
  return {};
}

// A variant key (or bare variant string) must be written without escapes.
Status check_borrowed(Reader& r, const json::StringToken& name) {
  if (!name.escaped) return {};
  return r.fail(json::invalid_type(json::found_string(name.text), json::kExpectBorrowedString));
}

Status read_reason(Reader& r, BucketSubscriptionReason& out) {
  auto head = r.begin_variant();
  if (!head) return error_of(std::move(head));
  QUORVEL_TRY(check_borrowed(r, head->name));
  auto index = r.located(json::match_variant(head->name.text, kReasonNames));
  if (!index) return error_of(std::move(index));
  if (!head->has_payload)
    return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  out.kind = *index == 0 ? BucketSubscriptionReason::Kind::kDefaultStream
                         : BucketSubscriptionReason::Kind::kExplicitSubscription;
  auto value = r.read_index();
  if (!value) return error_of(std::move(value));
  out.index = *value;
  return r.end_variant();
}

Status read_reasons(Reader& r, SubscriptionReasons& out) {
  std::vector<BucketSubscriptionReason> list;
  QUORVEL_TRY(json::read_list(r, [&](Reader& in) { return read_reason(in, list.emplace_back()); }));
  out = std::make_shared<const std::vector<BucketSubscriptionReason>>(std::move(list));
  return {};
}

Status read_bucket_checksum(Reader& r, BucketChecksum& c) {
  static constexpr Field kFields[] = {{"bucket"},
                                      {"checksum"},
                                      {"priority", Presence::kOptional},
                                      {"count", Presence::kOptional},
                                      {"subscriptions", Presence::kOptional}};
  static constexpr RecordShape kShape{"BucketChecksum", kFields, json::ArrayForm::kDefaultsAtEnd};
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    switch (field) {
      case 0: return in.read(c.bucket);
      case 1: return read_checksum(in, c.checksum);
      case 2: return read_optional_priority(in, c.priority);
      case 3: return in.read(c.count);
      default: return read_reasons(in, c.subscriptions);
    }
  }));
  if (!c.subscriptions) c.subscriptions = std::make_shared<const std::vector<BucketSubscriptionReason>>();
  return {};
}

Status read_buckets(Reader& r, std::vector<BucketChecksum>& out) {
  return json::read_list(r, [&](Reader& in) { return read_bucket_checksum(in, out.emplace_back()); });
}

Status read_subscription_target(Reader& r, std::optional<std::uint64_t>& out) {
  auto kind = r.peek();
  if (!kind) return error_of(std::move(kind));
  if (*kind == json::ValueKind::kString) {
    auto s = r.read_string_token();
    if (!s) return error_of(std::move(s));
    out.reset();
    return {};
  }
  if (*kind != json::ValueKind::kNumber) return r.reject(kExpectTarget);
  auto n = r.read_number(kExpectTarget);
  if (!n) return error_of(std::move(n));
  if (n->value.kind() != json::Number::Kind::kUnsigned)
    return r.fail(json::invalid_type(json::describe(n->value), kExpectTarget));
  out = n->value.unsigned_value();
  return {};
}

Status read_stream_error(Reader& r, StreamSubscriptionError& e) {
  static constexpr Field kFields[] = {{"subscription"}, {"message"}};
  static constexpr RecordShape kShape{"StreamSubscriptionError", kFields,
                                      json::ArrayForm::kDefaultsAtEnd};
  return json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    if (field == 0) return read_subscription_target(in, e.explicit_index);
    return in.read(e.message);
  });
}

Status read_stream(Reader& r, StreamDescription& d) {
  static constexpr Field kFields[] = {{"name"}, {"is_default"}, {"errors"}};
  static constexpr RecordShape kShape{"StreamDescription", kFields,
                                      json::ArrayForm::kDefaultsAtEnd};
  return json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    switch (field) {
      case 0: return in.read(d.name);
      case 1: return in.read(d.is_default);
      default: {
        std::vector<StreamSubscriptionError> errors;
        QUORVEL_TRY(json::read_list(
            in, [&](Reader& e) { return read_stream_error(e, errors.emplace_back()); }));
        d.errors = std::make_shared<const std::vector<StreamSubscriptionError>>(std::move(errors));
        return {};
      }
    }
  });
}

json::Result<Checkpoint> read_checkpoint(Reader& r) {
  static constexpr Field kFields[] = {{"last_op_id"},
                                      {"write_checkpoint", Presence::kOptional},
                                      {"buckets"},
                                      {"streams", Presence::kOptional}};
  static constexpr RecordShape kShape{"Checkpoint", kFields, json::ArrayForm::kDefaultsAtEnd};
  Checkpoint c;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    switch (field) {
      case 0: return read_op_id(in, c.last_op_id);
      case 1: return read_optional_op_id(in, c.write_checkpoint);
      case 2: c.buckets.clear(); return read_buckets(in, c.buckets);
      default:
        c.streams.clear();
        return json::read_list(in, [&](Reader& s) { return read_stream(s, c.streams.emplace_back()); });
    }
  }));
  return c;
}

json::Result<CheckpointDiff> read_checkpoint_diff(Reader& r) {
  static constexpr Field kFields[] = {{"last_op_id"},
                                      {"updated_buckets"},
                                      {"removed_buckets"},
                                      {"write_checkpoint", Presence::kOptional}};
  static constexpr RecordShape kShape{"CheckpointDiff", kFields, json::ArrayForm::kDefaultsAtEnd};
  CheckpointDiff d;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    switch (field) {
      case 0: return read_op_id(in, d.last_op_id);
      case 1: d.updated_buckets.clear(); return read_buckets(in, d.updated_buckets);
      case 2: return in.read(d.removed_buckets);
      default: return read_optional_op_id(in, d.write_checkpoint);
    }
  }));
  return d;
}

json::Result<CheckpointComplete> read_checkpoint_complete(Reader& r) {
  static constexpr RecordShape kShape{"CheckpointComplete", {}, json::ArrayForm::kDefaultsAtEnd};
  QUORVEL_TRY(json::read_record(r, kShape, [](std::size_t, Reader& in) { return in.skip(); }));
  return CheckpointComplete{};
}

json::Result<CheckpointPartiallyComplete> read_partial(Reader& r) {
  static constexpr Field kFields[] = {{"priority"}};
  static constexpr RecordShape kShape{"CheckpointPartiallyComplete", kFields,
                                      json::ArrayForm::kDefaultsAtEnd};
  CheckpointPartiallyComplete p;
  QUORVEL_TRY(json::read_record(
      r, kShape, [&](std::size_t, Reader& in) { return read_priority(in, p.priority); }));
  return p;
}

Status read_oplog_entry(Reader& r, OplogEntry& e) {
  static constexpr Field kFields[] = {{"checksum"},
                                      {"op_id"},
                                      {"op"},
                                      {"object_id", Presence::kOptional},
                                      {"object_type", Presence::kOptional},
                                      {"subkey", Presence::kOptional},
                                      {"data", Presence::kOptional}};
  static constexpr RecordShape kShape{"OplogEntry", kFields, json::ArrayForm::kDefaultsAtEnd};
  return json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    switch (field) {
      case 0: return read_checksum(in, e.checksum);
      case 1: return read_op_id(in, e.op_id);
      case 2: {
        auto op = json::read_unit_variant(in, kOpNames);
        if (!op) return error_of(std::move(op));
        e.op = static_cast<OpType>(*op);
        return {};
      }
      case 3: return in.read(e.object_id);
      case 4: return in.read(e.object_type);
      case 5: return in.read(e.subkey);
      default: return in.read(e.data);
    }
  });
}

json::Result<DataLine> read_data_line(Reader& r) {
  static constexpr Field kFields[] = {{"bucket"}, {"data"}};
  static constexpr RecordShape kShape{"DataLine", kFields, json::ArrayForm::kDefaultsAtEnd};
  DataLine d;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, Reader& in) -> Status {
    if (field == 0) return in.read(d.bucket);
    d.data.clear();
    return json::read_list(in, [&](Reader& e) { return read_oplog_entry(e, d.data.emplace_back()); });
  }));
  return d;
}

template <class T>
json::Result<SyncLine> as_line(json::Result<T>&& r) {
  if (!r) return error_of(std::move(r));
  return SyncLine(std::move(*r));
}

json::Result<SyncLine> read_line_value(Reader& r, std::string_view kind) {
  std::size_t index = 0;
  while (index < std::size(kLineKinds) && kLineKinds[index] != kind) ++index;
  switch (index) {
    case 0: return as_line(read_checkpoint(r));
    case 1: return as_line(read_checkpoint_diff(r));
    case 2: return as_line(read_checkpoint_complete(r));
    case 3: return as_line(read_partial(r));
    case 4: return as_line(read_data_line(r));
    case 5: {
      auto seconds = r.read_int<std::int32_t>();
      if (!seconds) return error_of(std::move(seconds));
      return SyncLine(TokenExpiresIn{*seconds});
    }
    default:
      QUORVEL_TRY(r.skip());
      return SyncLine(UnknownLine{});
  }
}

json::Result<SyncLine> read_line(Reader& r) {
  auto head = r.begin_variant();
  if (!head) return error_of(std::move(head));
  QUORVEL_TRY(check_borrowed(r, head->name));
  if (!head->has_payload)
    return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  // An unescaped key is a view into the input, so the records' own keys cannot overwrite it.
  std::string_view kind = head->name.text;
  auto line = read_line_value(r, kind);
  if (!line) return line;
  QUORVEL_TRY(r.end_variant());
  QUORVEL_TRY(r.finish());
  return line;
}

}  // namespace

CoreResult<ReceivedLine> read_text_line(std::string_view text) {
  Reader reader(text);
  auto line = read_line(reader);
  if (!line)
    return fail(CoreError::sync_protocol("invalid text line", ErrorCause::json(line.error())));
  return ReceivedLine{ReceivedLine::Kind::kText, text.size(), std::move(*line)};
}

}  // namespace ostrel::core
