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

void append_stream_key_json(const StreamKey& key, std::string& out) {
  out += R"({"name":)";
  json::append_quoted(out, key.name);
  out += R"(,"params":)";
  out += key.parameters ? std::string_view(*key.parameters) : std::string_view("null");
  out += '}';
}

Result<std::string> write_subscription_change_json(const SubscriptionChange& change) {
  const StreamKey& stream = std::visit([](const auto& c) -> const StreamKey& { return c.stream; }, change);
  if (stream.parameters) {
    if (auto checked = check_parameters_text(*stream.parameters); !checked) {
      return std::unexpected(json_conversion_error(std::move(checked).error()));
    }
  }
  std::string out;
  if (const auto* unsubscribe = std::get_if<UnsubscribeChange>(&change)) {
    out += R"({"unsubscribe":)";
    append_stream_key_json(unsubscribe->stream, out);
    out += '}';
    return out;
  }
  const auto& subscribe = std::get<SubscribeChange>(change);
  out += R"({"subscribe":{"stream":)";
  append_stream_key_json(subscribe.stream, out);
  if (subscribe.ttl) {
    if (subscribe.ttl->count() < 0) {
      return std::unexpected(json_conversion_error(json::Error("a stream's ttl cannot be negative")));
    }
    out += R"(,"ttl":)";
    out += std::to_string(ttl_seconds(*subscribe.ttl));
  }
  if (subscribe.priority) {
    out += R"(,"priority":)";
    out += std::to_string(*subscribe.priority);
  }
  out += "}}";
  return out;
}

}  // namespace ostrel::client
