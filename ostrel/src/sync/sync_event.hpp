// What the sync iteration reacts to: the actor's start and stop, the lines of the streaming response,
// a finished upload, the response's arrival and end, and a change of the subscribed streams.
//
// Lines carry what the service sent, which may be anyone's data, so the one rendering for trace
// records shows a line by its kind and byte length only.
//
//   SyncEvent event = sync_event::TextLine{"{\"checkpoint\":...}"};
//   trace(debug_string(event));  // "TextLine { 17 bytes }"
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "ostrel/schema.hpp"
#include "ostrel/streams.hpp"

namespace ostrel::client {

// The events carry constructors rather than being aggregates, so that one built inside a co_await
// expression (sending it on a channel, say) is destroyed once on g++ 12.
struct StartDownloadIteration {
  StartDownloadIteration() = default;
  StartDownloadIteration(json::Value params, std::shared_ptr<const Schema> schema_in, bool defaults,
                         std::vector<StreamKey> streams)
      : parameters(std::move(params)),
        schema(std::move(schema_in)),
        include_defaults(defaults),
        active_streams(std::move(streams)) {}
  json::Value parameters;  // always {} here
  std::shared_ptr<const Schema> schema;
  bool include_defaults = true;
  std::vector<StreamKey> active_streams;
};

namespace sync_event {
struct Start {
  Start() = default;
  explicit Start(StartDownloadIteration iteration) : start(std::move(iteration)) {}
  StartDownloadIteration start;
};
struct Stop {};
struct TextLine {
  TextLine() = default;
  explicit TextLine(std::string text) : data(std::move(text)) {}
  std::string data;
};
struct BinaryLine {
  BinaryLine() = default;
  explicit BinaryLine(std::vector<std::uint8_t> bytes) : data(std::move(bytes)) {}
  std::vector<std::uint8_t> data;
};
struct CompletedUpload {};
struct ConnectionEstablished {};
struct ResponseStreamEnd {};
struct UpdateSubscriptions {
  UpdateSubscriptions() = default;
  explicit UpdateSubscriptions(std::vector<StreamKey> stream_keys) : keys(std::move(stream_keys)) {}
  std::vector<StreamKey> keys;
};
}  // namespace sync_event

using SyncEvent = std::variant<sync_event::Start, sync_event::Stop, sync_event::TextLine, sync_event::BinaryLine,
                               sync_event::CompletedUpload, sync_event::ConnectionEstablished,
                               sync_event::ResponseStreamEnd, sync_event::UpdateSubscriptions>;

// For trace records: the variant's name and its fields, lines by kind and byte length only
// (e.g. "TextLine { 120 bytes }"), never their contents; keys by name.
std::string debug_string(const SyncEvent& event);

}  // namespace ostrel::client
