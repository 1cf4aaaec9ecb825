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

struct StartDownloadIteration {
  json::Value parameters;  // always {} here
  std::shared_ptr<const Schema> schema;
  bool include_defaults = true;
  std::vector<StreamKey> active_streams;
};

namespace sync_event {
struct Start {
  StartDownloadIteration start;
};
struct Stop {};
struct TextLine {
  std::string data;
};
struct BinaryLine {
  std::vector<std::uint8_t> data;
};
struct CompletedUpload {};
struct ConnectionEstablished {};
struct ResponseStreamEnd {};
struct UpdateSubscriptions {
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
