// The vocabulary of the sync lines, shared by their two decoders: the text form read on the JSON
// layer (sync/text_line.cpp) and the binary form read on the BSON reader (sync/binary_line.cpp).
// The two must name the same kinds, records, fields, operations and reasons, and describe a wrong
// value with the same texts, so each of those is written here once; the decoders keep only what
// their encodings really do differently (see sync/binary_line.hpp).
//
//   switch (line_kind(key)) {
//     case LineKind::kData: ... read kDataLineShape, switching on kDataLineFields.id(field) ...
//   }
//
// Every name list is tied to the enum it is read into (an operation's name to its OpType, a line
// kind's to its alternative of SyncLine), and every field table to its field enum, at compile
// time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "json/record.hpp"
#include "sync/line_records.hpp"

namespace ostrel::core {

// --- What a value was expected to be, in the "invalid type" and "invalid value" messages -------
inline constexpr std::string_view kExpectChecksum = "a number to interpret as a checksum";
inline constexpr std::string_view kExpectPriority = "a priority as an integer between 0 and 3 (inclusive)";
inline constexpr std::string_view kExpectTarget = "default or index";
inline constexpr std::string_view kExpect32BitInt = "a 32-bit int";
inline constexpr std::string_view kExpectWholeNumber = "a whole number";
// A priority outside the signed 32-bit range.
inline constexpr std::string_view kIntTooLarge = "int too large";

// --- Names ----------------------------------------------------------------------------------
// An operation's name, at the position of its OpType.
inline constexpr std::array<std::string_view, 4> kOpNames = {"CLEAR", "MOVE", "PUT", "REMOVE"};
static_assert(kOpNames[static_cast<std::size_t>(OpType::kClear)] == "CLEAR" &&
              kOpNames[static_cast<std::size_t>(OpType::kMove)] == "MOVE" &&
              kOpNames[static_cast<std::size_t>(OpType::kPut)] == "PUT" &&
              kOpNames[static_cast<std::size_t>(OpType::kRemove)] == "REMOVE");

// A subscription reason's name, at the position of its kind.
inline constexpr std::array<std::string_view, 2> kReasonNames = {"default", "sub"};
static_assert(kReasonNames[static_cast<std::size_t>(BucketSubscriptionReason::Kind::kDefaultStream)] == "default" &&
              kReasonNames[static_cast<std::size_t>(BucketSubscriptionReason::Kind::kExplicitSubscription)] == "sub");

// The kinds of line, in the order of SyncLine's alternatives; any other key is kUnknown.
enum class LineKind : std::uint8_t {
  kCheckpoint,
  kCheckpointDiff,
  kCheckpointComplete,
  kPartialCheckpointComplete,
  kData,
  kTokenExpiresIn,
  kUnknown,
};
inline constexpr std::array<std::string_view, 6> kLineKinds = {
    "checkpoint", "checkpoint_diff", "checkpoint_complete", "partial_checkpoint_complete", "data", "token_expires_in"};

template <LineKind K, class T>
inline constexpr bool kIsLineOf = std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(K), SyncLine>, T>;
static_assert(kIsLineOf<LineKind::kCheckpoint, Checkpoint> && kIsLineOf<LineKind::kCheckpointDiff, CheckpointDiff> &&
              kIsLineOf<LineKind::kCheckpointComplete, CheckpointComplete> &&
              kIsLineOf<LineKind::kPartialCheckpointComplete, CheckpointPartiallyComplete> &&
              kIsLineOf<LineKind::kData, DataLine> && kIsLineOf<LineKind::kTokenExpiresIn, TokenExpiresIn> &&
              kIsLineOf<LineKind::kUnknown, UnknownLine>);

constexpr LineKind line_kind(std::string_view key) {
  std::size_t i = 0;
  while (i < kLineKinds.size() && kLineKinds[i] != key) ++i;
  return static_cast<LineKind>(i);
}

// --- Records: their names, and their fields in declared order (the array form's order) ----------
enum class BucketChecksumField : std::uint8_t { kBucket, kChecksum, kPriority, kCount, kSubscriptions };
inline constexpr auto kBucketChecksumFields = json::named_fields<BucketChecksumField>({
    {BucketChecksumField::kBucket, "bucket"},
    {BucketChecksumField::kChecksum, "checksum"},
    {BucketChecksumField::kPriority, "priority", json::Presence::kOptional},
    {BucketChecksumField::kCount, "count", json::Presence::kOptional},
    {BucketChecksumField::kSubscriptions, "subscriptions", json::Presence::kOptional},
});

enum class StreamErrorField : std::uint8_t { kSubscription, kMessage };
inline constexpr auto kStreamErrorFields = json::named_fields<StreamErrorField>({
    {StreamErrorField::kSubscription, "subscription"},
    {StreamErrorField::kMessage, "message"},
});

enum class StreamField : std::uint8_t { kName, kIsDefault, kErrors };
inline constexpr auto kStreamFields = json::named_fields<StreamField>({
    {StreamField::kName, "name"},
    {StreamField::kIsDefault, "is_default"},
    {StreamField::kErrors, "errors"},
});

enum class CheckpointField : std::uint8_t { kLastOpId, kWriteCheckpoint, kBuckets, kStreams };
inline constexpr auto kCheckpointFields = json::named_fields<CheckpointField>({
    {CheckpointField::kLastOpId, "last_op_id"},
    {CheckpointField::kWriteCheckpoint, "write_checkpoint", json::Presence::kOptional},
    {CheckpointField::kBuckets, "buckets"},
    {CheckpointField::kStreams, "streams", json::Presence::kOptional},
});

enum class CheckpointDiffField : std::uint8_t { kLastOpId, kUpdatedBuckets, kRemovedBuckets, kWriteCheckpoint };
inline constexpr auto kCheckpointDiffFields = json::named_fields<CheckpointDiffField>({
    {CheckpointDiffField::kLastOpId, "last_op_id"},
    {CheckpointDiffField::kUpdatedBuckets, "updated_buckets"},
    {CheckpointDiffField::kRemovedBuckets, "removed_buckets"},
    {CheckpointDiffField::kWriteCheckpoint, "write_checkpoint", json::Presence::kOptional},
});

enum class PartialCompleteField : std::uint8_t { kPriority };
inline constexpr auto kPartialCompleteFields = json::named_fields<PartialCompleteField>({
    {PartialCompleteField::kPriority, "priority"},
});

enum class OplogEntryField : std::uint8_t { kChecksum, kOpId, kOp, kObjectId, kObjectType, kSubkey, kData };
inline constexpr auto kOplogEntryFields = json::named_fields<OplogEntryField>({
    {OplogEntryField::kChecksum, "checksum"},
    {OplogEntryField::kOpId, "op_id"},
    {OplogEntryField::kOp, "op"},
    {OplogEntryField::kObjectId, "object_id", json::Presence::kOptional},
    {OplogEntryField::kObjectType, "object_type", json::Presence::kOptional},
    {OplogEntryField::kSubkey, "subkey", json::Presence::kOptional},
    {OplogEntryField::kData, "data", json::Presence::kOptional},
});

enum class DataLineField : std::uint8_t { kBucket, kData };
inline constexpr auto kDataLineFields = json::named_fields<DataLineField>({
    {DataLineField::kBucket, "bucket"},
    {DataLineField::kData, "data"},
});

// The shapes the text form reads. The binary form reads the same names and fields; its array
// form has a rule of its own (bson/reader.hpp) and does not consult array_form.
inline constexpr json::ArrayForm kLineArrayForm = json::ArrayForm::kDefaultsAtEnd;
inline constexpr json::RecordShape kBucketChecksumShape{"BucketChecksum", kBucketChecksumFields, kLineArrayForm};
inline constexpr json::RecordShape kStreamErrorShape{"StreamSubscriptionError", kStreamErrorFields, kLineArrayForm};
inline constexpr json::RecordShape kStreamShape{"StreamDescription", kStreamFields, kLineArrayForm};
inline constexpr json::RecordShape kCheckpointShape{"Checkpoint", kCheckpointFields, kLineArrayForm};
inline constexpr json::RecordShape kCheckpointDiffShape{"CheckpointDiff", kCheckpointDiffFields, kLineArrayForm};
inline constexpr json::RecordShape kCheckpointCompleteShape{"CheckpointComplete", {}, kLineArrayForm};
inline constexpr json::RecordShape kPartialCompleteShape{"CheckpointPartiallyComplete", kPartialCompleteFields,
                                                         kLineArrayForm};
inline constexpr json::RecordShape kOplogEntryShape{"OplogEntry", kOplogEntryFields, kLineArrayForm};
inline constexpr json::RecordShape kDataLineShape{"DataLine", kDataLineFields, kLineArrayForm};

// --- Checksums ------------------------------------------------------------------------------
// A checksum is an integer from -2^31 to 2^32-1, kept as its low 32 bits; nothing outside.
constexpr std::optional<std::uint32_t> checksum_from_int64(std::int64_t v) {
  if (v < -2147483648LL || v > 4294967295LL) return std::nullopt;
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v));
}

// REQUIRES: x is a whole finite number. Values beyond the 64-bit range saturate, so that the
// range test of checksum_from_int64 refuses them.
constexpr std::int64_t saturating_int64(double x) {
  if (x >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace ostrel::core
