// The records that cross between the sync client and the engine: the control payloads the client
// writes (start, subscription changes, stream keys) and the stream request the engine answers
// with, which the client posts unchanged to the sync service.
//
// Readers of the payloads are in sync/payloads.hpp, writers of the request in
// sync/instructions.hpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "schema/schema.hpp"

namespace ostrel::core {

// One stream subscription as the client names it. Two keys are the same subscription when name and
// parameter text are equal byte for byte; absent parameters are stored as the text "null".
struct StreamKey {
  std::string name;
  std::optional<std::string> params;  // raw JSON text, never the literal null

  // The text stored in ot_stream_subscriptions.local_params.
  std::string_view params_text() const { return params ? std::string_view(*params) : "null"; }
};

using StreamKeyList = std::shared_ptr<const std::vector<StreamKey>>;

enum class CheckpointMode : std::uint8_t { kLegacy, kRequests };

struct StartSyncStream {
  std::optional<json::Object> parameters;
  Schema schema;
  bool include_defaults = true;
  StreamKeyList active_streams = std::make_shared<const std::vector<StreamKey>>();
  std::optional<std::string> app_metadata;  // raw JSON text
  CheckpointMode checkpoint_mode = CheckpointMode::kLegacy;
  bool diagnostics = false;  // a DiagnosticOptions record was given
};

struct SubscribeToStream {
  StreamKey stream;
  std::optional<std::uint64_t> ttl;      // seconds
  std::optional<std::int32_t> priority;  // 0 to 2147483646
};

struct SubscriptionChange {
  enum class Kind : std::uint8_t { kSubscribe, kUnsubscribe };
  Kind kind = Kind::kSubscribe;
  SubscribeToStream subscribe;  // kSubscribe
  StreamKey unsubscribe;        // kUnsubscribe
};

struct BucketRequest {
  std::string name;
  std::string after;  // the bucket's last_op in decimal
};

struct RequestedStreamSubscription {
  std::string stream;
  std::optional<std::string> parameters;  // raw JSON text
  std::optional<std::int32_t> override_priority;

  friend bool operator==(const RequestedStreamSubscription&, const RequestedStreamSubscription&) = default;
};

struct StreamSubscriptionsRequest {
  bool include_defaults = true;
  std::vector<RequestedStreamSubscription> subscriptions;

  // Equal include_defaults and, position by position, equal stream, parameter text and priority:
  // the one comparison that decides whether a running iteration still asks for what it should.
  friend bool operator==(const StreamSubscriptionsRequest&, const StreamSubscriptionsRequest&) = default;
};

struct CheckpointRequest {
  std::string client_id;
  std::int64_t checkpoint_request_id = 0;  // written in decimal, as a string
};

struct SyncStreamRequest {
  std::vector<BucketRequest> buckets;
  bool include_checksum = true;
  bool raw_data = true;
  bool binary_data = true;
  std::string client_id;
  std::optional<json::Object> parameters;
  std::shared_ptr<const StreamSubscriptionsRequest> streams;
  std::optional<std::string> app_metadata;  // raw JSON text
};

// One row of ot_stream_subscriptions, in column order.
struct StreamSubscriptionRow {
  std::int64_t id = 0;
  std::string stream_name;
  bool active = false;
  bool is_default = false;
  std::optional<std::int32_t> local_priority;
  std::optional<std::string> local_params;  // raw JSON text; the stored text "null" is none
  std::optional<std::int64_t> ttl;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> last_synced_at;
};

}  // namespace ostrel::core
