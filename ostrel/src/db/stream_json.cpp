// The JSON that stream subscriptions take toward the extension: the parameters text of a key, the
// key object, and the subscription change.
#include <chrono>
#include <string>
#include <variant>

#include "base/try.hpp"
#include "json/messages.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "ostrel/streams.hpp"

namespace ostrel::client {
namespace {

// The extension stores the text as the stream's parameters, so it must be one object and nothing
// else, or the key could not be read back.
json::Status check_parameters_text(std::string_view text) {
  return json::read_document(text, [](json::Reader& r) -> json::Status {
    QUORVEL_TRY_ASSIGN(const json::ValueKind kind, r.peek());
    if (kind != json::ValueKind::kObject) return r.reject("a JSON object");
    return r.skip();
  });
}

// Whole seconds, rounded half up.
std::uint64_t ttl_seconds(std::chrono::nanoseconds ttl) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(ttl);
  const auto fraction = ttl - whole;
  auto seconds = static_cast<std::uint64_t>(whole.count());
  if (fraction >= std::chrono::milliseconds(500)) ++seconds;
  return seconds;
}

}  // namespace

Result<std::optional<std::string>> stream_parameters_text(const std::optional<json::Value>& parameters) {
  if (!parameters) return std::optional<std::string>();
  if (parameters->kind() != json::ValueKind::kObject) {
    return std::unexpected(OstrelError(ArgumentError{"Parameters should be a JSON object"}));
  }
  // Objects keep their members sorted, so the writer's text is the same for equal objects.
  return std::optional<std::string>(json::to_json(*parameters));
}

void write_stream_key_json(const StreamKey& key, json::Writer& w) {
  w.begin_object().key("name").string(key.name).key("params");
  if (key.parameters) {
    w.raw(*key.parameters);
  } else {
    w.null();
  }
  w.end_object();
}

Result<std::string> write_subscription_change_json(const SubscriptionChange& change) {
  const StreamKey& stream = std::visit([](const auto& c) -> const StreamKey& { return c.stream; }, change);
  if (stream.parameters) {
    if (auto checked = check_parameters_text(*stream.parameters); !checked) {
      return std::unexpected(json_conversion_error(std::move(checked).error()));
    }
  }
  json::Writer w;
  if (const auto* unsubscribe = std::get_if<UnsubscribeChange>(&change)) {
    w.begin_object().key("unsubscribe");
    write_stream_key_json(unsubscribe->stream, w);
    w.end_object();
    return w.take();
  }
  const auto& subscribe = std::get<SubscribeChange>(change);
  w.begin_object().key("subscribe").begin_object().key("stream");
  write_stream_key_json(subscribe.stream, w);
  if (subscribe.ttl) {
    if (subscribe.ttl->count() < 0) {
      return std::unexpected(json_conversion_error(json::Error("a stream's ttl cannot be negative")));
    }
    w.key("ttl").unsigned_integer(ttl_seconds(*subscribe.ttl));
  }
  if (subscribe.priority) w.key("priority").integer(*subscribe.priority);
  w.end_object().end_object();
  return w.take();
}

}  // namespace ostrel::client
