#include "sync/payloads.hpp"

#include <limits>
#include <utility>

#include "base/try.hpp"
#include "error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "schema/reader.hpp"

namespace ostrel::core {
namespace {

using json::ArrayForm;
using json::Field;
using json::Presence;
using json::RecordShape;

constexpr std::string_view kExpectPriority =
    "a priority as an integer between 0 and 3 (inclusive)";

// Null is none; any other value is kept as its exact text.
json::Status read_optional_raw(json::Reader& r, std::optional<std::string>& out) {
  QUORVEL_TRY_ASSIGN(auto null, r.skip_null());
  if (null) {
    out.reset();
    return {};
  }
  QUORVEL_TRY_ASSIGN(auto raw, r.read_raw(json::Nesting::kCounted));
  out = std::string(raw);
  return {};
}

json::Result<StreamKey> read_stream_key(json::Reader& r) {
  static constexpr Field kFields[] = {{"name"}, {"params", Presence::kOptional}};
  static constexpr RecordShape kShape{"StreamKey", kFields, ArrayForm::kDefaultsAtEnd};
  StreamKey key;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    return field == 0 ? in.read(key.name) : read_optional_raw(in, key.params);
  }));
  return key;
}

json::Result<StreamKeyList> read_stream_keys(json::Reader& r) {
  std::vector<StreamKey> keys;
  QUORVEL_TRY(json::read_list(r, [&](json::Reader& in) -> json::Status {
    QUORVEL_TRY_ASSIGN(auto key, read_stream_key(in));
    keys.push_back(std::move(key));
    return {};
  }));
  return std::make_shared<const std::vector<StreamKey>>(std::move(keys));
}

json::Status read_parameters(json::Reader& r, std::optional<json::Object>& out) {
  QUORVEL_TRY_ASSIGN(auto null, r.skip_null());
  if (null) {
    out.reset();
    return {};
  }
  QUORVEL_TRY_ASSIGN(auto kind, r.peek());
  if (kind != json::ValueKind::kObject) return r.reject("a map");
  QUORVEL_TRY_ASSIGN(auto value, json::read_value(r));
  out = std::move(value.object());
  return {};
}

// A record without fields: an object whose members are all skipped, or an empty array.
json::Status read_diagnostic_options(json::Reader& r, bool& present) {
  QUORVEL_TRY_ASSIGN(auto null, r.skip_null());
  if (null) {
    present = false;
    return {};
  }
  static constexpr RecordShape kShape{"DiagnosticOptions", {}, ArrayForm::kDefaultsAtEnd};
  QUORVEL_TRY(json::read_record(r, kShape, [](std::size_t, json::Reader&) -> json::Status {
    return {};
  }));
  present = true;
  return {};
}

json::Result<StartSyncStream> read_start_sync_stream(json::Reader& r) {
  // In the object form every field may be absent. The array form must reach diagnostics (the
  // other six take their defaults only in the object form), so a short array names position 6.
  static constexpr Field kObjectFields[] = {
      {"parameters", Presence::kOptional},     {"schema", Presence::kOptional},
      {"include_defaults", Presence::kOptional}, {"active_streams", Presence::kOptional},
      {"app_metadata", Presence::kOptional},   {"checkpoint_mode", Presence::kOptional},
      {"diagnostics", Presence::kOptional}};
  static constexpr Field kArrayFields[] = {
      {"parameters", Presence::kOptional},     {"schema", Presence::kOptional},
      {"include_defaults", Presence::kOptional}, {"active_streams", Presence::kOptional},
      {"app_metadata", Presence::kOptional},   {"checkpoint_mode", Presence::kOptional},
      {"diagnostics"}};
  static constexpr RecordShape kObjectShape{"StartSyncStream", kObjectFields,
                                            ArrayForm::kDefaultsAtEnd};
  static constexpr RecordShape kArrayShape{"StartSyncStream", kArrayFields,
                                           ArrayForm::kDefaultsAtEnd};
  static constexpr std::string_view kModes[] = {"legacy", "requests"};

  QUORVEL_TRY_ASSIGN(auto kind, r.peek());
  const RecordShape& shape = kind == json::ValueKind::kArray ? kArrayShape : kObjectShape;

  StartSyncStream start;
  QUORVEL_TRY(json::read_record(r, shape, [&](std::size_t field, json::Reader& in) -> json::Status {
    switch (field) {
      case 0:
        return read_parameters(in, start.parameters);
      case 1: {
        QUORVEL_TRY_ASSIGN(auto schema, read_schema_json(in));
        start.schema = std::move(schema);
        return {};
      }
      case 2:
        return in.read(start.include_defaults);
      case 3: {
        QUORVEL_TRY_ASSIGN(auto keys, read_stream_keys(in));
        start.active_streams = std::move(keys);
        return {};
      }
      case 4:
        return read_optional_raw(in, start.app_metadata);
      case 5: {
        QUORVEL_TRY_ASSIGN(auto mode, json::read_unit_variant(in, kModes));
        start.checkpoint_mode = static_cast<CheckpointMode>(mode);
        return {};
      }
      default:
        return read_diagnostic_options(in, start.diagnostics);
    }
  }));
  return start;
}

json::Result<SubscribeToStream> read_subscribe_to_stream(json::Reader& r) {
  static constexpr Field kFields[] = {
      {"stream"}, {"ttl", Presence::kOptional}, {"priority", Presence::kOptional}};
  static constexpr RecordShape kShape{"SubscribeToStream", kFields, ArrayForm::kDefaultsAtEnd};
  SubscribeToStream sub;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) -> json::Status {
    switch (field) {
      case 0: {
        QUORVEL_TRY_ASSIGN(auto key, read_stream_key(in));
        sub.stream = std::move(key);
        return {};
      }
      case 1:
        return in.read(sub.ttl);
      default: {
        QUORVEL_TRY_ASSIGN(auto null, in.skip_null());
        if (null) {
          sub.priority.reset();
          return {};
        }
        QUORVEL_TRY_ASSIGN(auto priority, read_bucket_priority(in));
        sub.priority = priority;
        return {};
      }
    }
  }));
  return sub;
}

json::Result<SubscriptionChange> read_subscription_change(json::Reader& r) {
  static constexpr std::string_view kVariants[] = {"subscribe", "unsubscribe"};
  QUORVEL_TRY_ASSIGN(auto head, r.begin_variant());
  QUORVEL_TRY_ASSIGN(auto index, r.located(json::match_variant(head.name.text, kVariants)));
  if (!head.has_payload) {
    return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  }
  SubscriptionChange change;
  if (index == 0) {
    change.kind = SubscriptionChange::Kind::kSubscribe;
    QUORVEL_TRY_ASSIGN(auto sub, read_subscribe_to_stream(r));
    change.subscribe = std::move(sub);
  } else {
    change.kind = SubscriptionChange::Kind::kUnsubscribe;
    QUORVEL_TRY_ASSIGN(auto key, read_stream_key(r));
    change.unsubscribe = std::move(key);
  }
  QUORVEL_TRY(r.end_variant());
  return change;
}

}  // namespace

json::Result<std::int32_t> read_bucket_priority(json::Reader& r) {
  QUORVEL_TRY_ASSIGN(auto number, r.read_number(kExpectPriority));
  const json::Number& n = number.value;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  switch (n.kind()) {
    case json::Number::Kind::kFloat:
      return r.fail(json::invalid_type(json::describe(n), kExpectPriority));
    case json::Number::Kind::kUnsigned:
      if (n.unsigned_value() > static_cast<std::uint64_t>(kMax)) return r.fail("int too large");
      if (n.unsigned_value() == static_cast<std::uint64_t>(kMax)) break;
      return static_cast<std::int32_t>(n.unsigned_value());
    case json::Number::Kind::kNegative:
      if (n.negative_value() < kMin) return r.fail("int too large");
      break;
  }
  return r.fail(
      CoreError::invalid_argument("Invalid bucket priority value", ErrorCause::unspecified())
          .display());
}

json::Result<StartSyncStream> parse_start_sync_stream(std::string_view text) {
  return json::read_document(text, read_start_sync_stream);
}

json::Result<StreamKeyList> parse_stream_key_list(std::string_view text) {
  return json::read_document(text, read_stream_keys);
}

json::Result<SubscriptionChange> parse_subscription_change(std::string_view text) {
  return json::read_document(text, read_subscription_change);
}

}  // namespace ostrel::core
