// The sync lines the service streams to the client, decoded from a JSON text line
// (read_text_line) or a BSON document (read_binary_line, sync/binary_line.hpp).
//
//   CoreResult<ReceivedLine> line = read_text_line(R"({"token_expires_in":30})");
//   // std::get<TokenExpiresIn>(line->line).seconds == 30
//
// Decoding is pure: it touches no table and keeps no state. Every record here is what the line
// handling (sync/line_handling.cpp), the oplog storage (sync/oplog.cpp) and the validation
// (sync/validation.cpp) read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"

namespace ostrel::core {

// Why a bucket is synced: a default stream (an index into the checkpoint's streams) or an explicit
// subscription (an index into the subscriptions the client requested).
struct BucketSubscriptionReason {
  enum class Kind : std::uint8_t { kDefaultStream, kExplicitSubscription };
  Kind kind = Kind::kDefaultStream;
  std::uint64_t index = 0;

  friend bool operator==(const BucketSubscriptionReason&, const BucketSubscriptionReason&) = default;
};
using SubscriptionReasons = std::shared_ptr<const std::vector<BucketSubscriptionReason>>;

struct BucketChecksum {
  std::string bucket;
  std::uint32_t checksum = 0;
  std::optional<std::int32_t> priority;  // none counts as 3 wherever a checkpoint is held
  std::optional<std::int64_t> count;
  SubscriptionReasons subscriptions;  // never null after decoding
};

// The subscription the service failed to resolve: the stream's default one (no index) or the
// explicit subscription of that index.
struct StreamSubscriptionError {
  std::optional<std::uint64_t> explicit_index;
  std::string message;
};

struct StreamDescription {
  std::string name;
  bool is_default = false;
  std::shared_ptr<const std::vector<StreamSubscriptionError>> errors;  // never null
};

struct Checkpoint {
  std::int64_t last_op_id = 0;
  std::optional<std::int64_t> write_checkpoint;
  std::vector<BucketChecksum> buckets;
  std::vector<StreamDescription> streams;
};

struct CheckpointDiff {
  std::int64_t last_op_id = 0;
  std::vector<BucketChecksum> updated_buckets;
  std::vector<std::string> removed_buckets;
  std::optional<std::int64_t> write_checkpoint;
};

struct CheckpointComplete {};

struct CheckpointPartiallyComplete {
  std::int32_t priority = 0;
};

enum class OpType : std::uint8_t { kClear, kMove, kPut, kRemove };

struct OplogEntry {
  std::uint32_t checksum = 0;
  std::int64_t op_id = 0;
  OpType op = OpType::kClear;
  std::optional<std::string> object_id;
  std::optional<std::string> object_type;
  std::optional<std::string> subkey;
  std::optional<std::string> data;  // the row's JSON text, verbatim
};

struct DataLine {
  std::string bucket;
  std::vector<OplogEntry> data;
};

struct TokenExpiresIn {
  std::int32_t seconds = 0;
};

struct UnknownLine {};

// In the order of the kinds on the wire.
using SyncLine = std::variant<Checkpoint, CheckpointDiff, CheckpointComplete, CheckpointPartiallyComplete, DataLine,
                              TokenExpiresIn, UnknownLine>;

struct ReceivedLine {
  enum class Kind : std::uint8_t { kText, kBinary };
  Kind kind = Kind::kText;
  std::size_t size = 0;  // bytes received for the line, trailing bytes of a BLOB included
  SyncLine line;
};

// The priority of a bucket whose checkpoint entry names none.
inline constexpr std::int32_t kDefaultBucketPriority = 3;

// Fails with SyncProtocol "invalid text line" and the JSON reader's error with its position.
CoreResult<ReceivedLine> read_text_line(std::string_view text);

}  // namespace ostrel::core
