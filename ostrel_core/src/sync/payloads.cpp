/*
 * Turns the JSON payloads of control operations into typed records. Each parse function runs one
 * reader over a complete document, and the readers nest: a subscription change reads a subscribe
 * record, which in turn reads a stream key and a priority. A record is described by a field table,
 * and a callback receives the index of the field found, maps it to an enum and stores the value.
 * Fields that are absent keep the value the record was constructed with, so the defaults live in
 * the record types. The first failure ends the whole read, and no partial record is returned.
 */
#include "sync/payloads.hpp"

#include <limits>
#include <utility>

#include "base/try.hpp"
#include "error.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "schema/reader.hpp"
#include "sync/line_vocabulary.hpp"

namespace ostrel::core {
namespace {

using json::ArrayForm;
using json::Presence;
using json::RecordShape;

// Null is none; any other value is kept as its exact text.
json::Status read_optional_raw(json::Reader& r, std::optional<std::string>& out) {
  QUORVEL_TRY_ASSIGN(auto null, r.skip_null());
  if (null) {
    out.reset();
    return {};
  }
  // The text is JSON, not a decoded value: a string payload keeps its quotes. Copying it into a
  // string lets the record own it.
  QUORVEL_TRY_ASSIGN(auto raw, r.read_raw(json::Nesting::kCounted));
  out = std::string(raw);
  return {};
}

json::Result<StreamKey> read_stream_key(json::Reader& r) {
  enum class Id : std::uint8_t { kName, kParams };
  static constexpr auto kFields =
      json::named_fields<Id>({{Id::kName, "name"}, {Id::kParams, "params", Presence::kOptional}});
  static constexpr RecordShape kShape{"StreamKey", kFields, ArrayForm::kDefaultsAtEnd};
  StreamKey key;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) {
    switch (kFields.id(field)) {
      case Id::kName: return in.read(key.name);
      case Id::kParams: return read_optional_raw(in, key.params);
    }
    std::unreachable();
  }));
  return key;
}

json::Result<StreamKeyList> read_stream_keys(json::Reader& r) {
  std::vector<StreamKey> keys;
  QUORVEL_TRY(json::read_list(r, [&](json::Reader& in) -> json::Status {
    QUORVEL_TRY_ASSIGN(StreamKey key, read_stream_key(in));
    keys.push_back(std::move(key));
    return {};
  }));
  // An empty list still yields a non-null pointer, to an empty vector.
  return std::make_shared<const std::vector<StreamKey>>(std::move(keys));
}

json::Status read_parameters(json::Reader& r, std::optional<json::Object>& out) {
  QUORVEL_TRY_ASSIGN(auto null, r.skip_null());
  if (null) {
    out.reset();
    return {};
  }
  QUORVEL_TRY_ASSIGN(auto kind, r.peek());
  // The kind is looked at before anything is consumed, so an array, string or number is refused as
  // a wrong type instead of being read and then discarded.
  if (kind != json::ValueKind::kObject) return r.reject("a map");
  QUORVEL_TRY_ASSIGN(auto value, json::read_value(r));
  out = std::move(value.object());
  return {};
}

// A record without fields: an object whose members are all skipped, or an empty array.
json::Status read_diagnostic_options(json::Reader& r, bool& present) {
  // Only the presence of the record is kept: {} and [] set the flag, null clears it, and an absent
  // field never reaches this function.
  QUORVEL_TRY_ASSIGN(auto null, r.skip_null());
  if (null) {
    present = false;
    return {};
  }
  static constexpr RecordShape kShape{"DiagnosticOptions", {}, ArrayForm::kDefaultsAtEnd};
  QUORVEL_TRY(json::read_record(r, kShape, [](std::size_t, json::Reader&) -> json::Status { return {}; }));
  present = true;
  return {};
}

json::Result<StartSyncStream> read_start_sync_stream(json::Reader& r) {
  // In the object form every field may be absent. The array form must reach diagnostics (the
  // other six take their defaults only in the object form), so a short array names position 6.
  enum class Id : std::uint8_t {
    kParameters,
    kSchema,
    kIncludeDefaults,
    kActiveStreams,
    kAppMetadata,
    kCheckpointMode,
    kDiagnostics,
  };
  static constexpr Presence kOptional = Presence::kOptional;
  static constexpr auto kObjectFields = json::named_fields<Id>({
      {Id::kParameters, "parameters", kOptional},
      {Id::kSchema, "schema", kOptional},
      {Id::kIncludeDefaults, "include_defaults", kOptional},
      {Id::kActiveStreams, "active_streams", kOptional},
      {Id::kAppMetadata, "app_metadata", kOptional},
      {Id::kCheckpointMode, "checkpoint_mode", kOptional},
      {Id::kDiagnostics, "diagnostics", kOptional},
  });
  // Defaults are allowed only for fields missing at the end of an array, so requiring the last
  // field forces the six before it to be written out as well.
  static constexpr auto kArrayFields = kObjectFields.with_presence(Id::kDiagnostics, Presence::kRequired);
  static constexpr RecordShape kObjectShape{"StartSyncStream", kObjectFields, ArrayForm::kDefaultsAtEnd};
  static constexpr RecordShape kArrayShape{"StartSyncStream", kArrayFields, ArrayForm::kDefaultsAtEnd};
  static constexpr std::string_view kModes[] = {"legacy", "requests"};
  // The matched name's position is cast straight to CheckpointMode below, so the list must follow
  // the enum's order.
  static_assert(kModes[static_cast<std::size_t>(CheckpointMode::kLegacy)] == "legacy" &&
                kModes[static_cast<std::size_t>(CheckpointMode::kRequests)] == "requests");

  QUORVEL_TRY_ASSIGN(const json::ValueKind kind, r.peek());
  // Peeking consumes nothing. Anything that is not an array goes to the object shape, which then
  // reports a wrong type itself.
  const RecordShape& shape = kind == json::ValueKind::kArray ? kArrayShape : kObjectShape;

  StartSyncStream start;
  QUORVEL_TRY(json::read_record(r, shape, [&](std::size_t field, json::Reader& in) -> json::Status {
    // The object table serves both shapes, because the array table differs from it only in
    // presence and not in field order.
    switch (kObjectFields.id(field)) {
      case Id::kParameters: return read_parameters(in, start.parameters);
      case Id::kSchema: {
        QUORVEL_TRY_ASSIGN(start.schema, read_schema_json(in));
        return {};
      }
      case Id::kIncludeDefaults: return in.read(start.include_defaults);
      case Id::kActiveStreams: {
        QUORVEL_TRY_ASSIGN(start.active_streams, read_stream_keys(in));
        return {};
      }
      case Id::kAppMetadata: return read_optional_raw(in, start.app_metadata);
      case Id::kCheckpointMode: {
        QUORVEL_TRY_ASSIGN(const std::size_t mode, json::read_unit_variant(in, kModes));
        start.checkpoint_mode = static_cast<CheckpointMode>(mode);
        return {};
      }
      case Id::kDiagnostics: return read_diagnostic_options(in, start.diagnostics);
    }
    std::unreachable();
  }));
  return start;
}

json::Result<SubscribeToStream> read_subscribe_to_stream(json::Reader& r) {
  // The enumerators follow the order of the array form, so [stream, ttl, priority] is read by
  // position and the last two may be left off.
  enum class Id : std::uint8_t { kStream, kTtl, kPriority };
  static constexpr auto kFields = json::named_fields<Id>({
      {Id::kStream, "stream"},
      {Id::kTtl, "ttl", Presence::kOptional},
      {Id::kPriority, "priority", Presence::kOptional},
  });
  static constexpr RecordShape kShape{"SubscribeToStream", kFields, ArrayForm::kDefaultsAtEnd};
  SubscribeToStream sub;
  QUORVEL_TRY(json::read_record(r, kShape, [&](std::size_t field, json::Reader& in) -> json::Status {
    switch (kFields.id(field)) {
      case Id::kStream: {
        QUORVEL_TRY_ASSIGN(sub.stream, read_stream_key(in));
        return {};
      }
      case Id::kTtl: return in.read(sub.ttl);
      case Id::kPriority: {
        // Null has to be taken here, because read_bucket_priority accepts numbers only. It clears
        // the priority, the same outcome as none given.
        QUORVEL_TRY_ASSIGN(const bool null, in.skip_null());
        if (null) {
          sub.priority.reset();
          return {};
        }
        QUORVEL_TRY_ASSIGN(sub.priority, read_bucket_priority(in));
        return {};
      }
    }
    std::unreachable();
  }));
  return sub;
}

json::Result<SubscriptionChange> read_subscription_change(json::Reader& r) {
  using Kind = SubscriptionChange::Kind;
  static constexpr std::string_view kVariants[] = {"subscribe", "unsubscribe"};
  static_assert(kVariants[static_cast<std::size_t>(Kind::kSubscribe)] == "subscribe" &&
                kVariants[static_cast<std::size_t>(Kind::kUnsubscribe)] == "unsubscribe");
  QUORVEL_TRY_ASSIGN(const json::VariantHead head, r.begin_variant());
  // The name is matched before the payload is asked for, so an unknown name is reported as such
  // even when it stands alone as a bare string.
  QUORVEL_TRY_ASSIGN(const std::size_t index, r.located(json::match_variant(head.name.text, kVariants)));
  // A bare "subscribe" is a known name with nothing to subscribe to, hence a wrong type rather
  // than an unknown variant.
  if (!head.has_payload) {
    return r.fail(json::invalid_type(json::kFoundUnitVariant, json::kExpectNewtypeVariant));
  }
  SubscriptionChange change;
  change.kind = static_cast<Kind>(index);
  if (change.kind == Kind::kSubscribe) {
    QUORVEL_TRY_ASSIGN(change.subscribe, read_subscribe_to_stream(r));
  } else {
    QUORVEL_TRY_ASSIGN(change.unsubscribe, read_stream_key(r));
  }
  // Must follow the payload read, since it consumes what closes the variant; a leftover second
  // member fails here.
  QUORVEL_TRY(r.end_variant());
  return change;
}

}  // namespace

json::Result<std::int32_t> read_bucket_priority(json::Reader& r) {
  QUORVEL_TRY_ASSIGN(auto number, r.read_number(kExpectPriority));
  const json::Number& n = number.value;
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  // A case that breaks out of the switch ends in the shared "Invalid bucket priority value"
  // failure. 2147483646 is returned, 2147483647 breaks, 2147483648 is too large; -1 breaks, and
  // -2147483649 is too large.
  switch (n.kind()) {
    case json::Number::Kind::kFloat: return r.fail(json::invalid_type(json::describe(n), kExpectPriority));
    case json::Number::Kind::kUnsigned:
      if (n.unsigned_value() > static_cast<std::uint64_t>(kMax)) return r.fail(std::string(kIntTooLarge));
      // The largest 32-bit value fits the type but is still refused, so a returned priority is
      // always below it.
      if (n.unsigned_value() == static_cast<std::uint64_t>(kMax)) break;
      return static_cast<std::int32_t>(n.unsigned_value());
    case json::Number::Kind::kNegative:
      if (n.negative_value() < kMin) return r.fail(std::string(kIntTooLarge));
      break;
  }
  // The core error is built only for its display text, which the reader then reports as a JSON
  // failure of its own.
  return r.fail(CoreError::invalid_argument("Invalid bucket priority value", ErrorCause::unspecified()).display());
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
