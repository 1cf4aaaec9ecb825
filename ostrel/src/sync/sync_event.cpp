/*
 * Turns a sync event into text for trace records. A visitor picks the branch for the event's
 * alternative at compile time; the two alternatives that hold stream keys share one list
 * formatter, and the two that hold lines share one length formatter. The event is only read, and
 * no state is kept between calls.
 */
#include "sync/sync_event.hpp"

#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ostrel/error.hpp"

namespace ostrel::client {
namespace {

// Stream names are the application's own words; their parameters may hold a customer's data, so a
// key is shown by its name and whether it has parameters.
void append_keys(const std::vector<StreamKey>& keys, std::string& out) {
  // The separator goes before every key but the first, so an empty list gives "[]" and nothing
  // trails.
  out += '[';
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(keys[i].name);
    if (keys[i].parameters) out += " (with parameters)";
  }
  out += ']';
}

// 0 gives "0 bytes", 1 gives "1 byte".
std::string byte_count(std::size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

std::string debug_string(const SyncEvent& event) {
  // The lambda names its return type because some branches return literals and others strings,
  // while std::visit needs one type for all alternatives.
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, sync_event::Start>) {
          const StartDownloadIteration& s = e.start;
          std::string out = "Start { parameters: ";
          // The kind is tested before object() is called; only the member count is shown, not
          // names or values.
          out += s.parameters.kind() == json::ValueKind::kObject
                     ? std::to_string(s.parameters.object().size()) + " members"
                     : std::string("not an object");
          out += ", schema: ";
          // A null schema pointer reads as "none".
          out += s.schema ? (s.schema->text() ? "text" : "structured") : "none";
          out += ", include_defaults: ";
          out += s.include_defaults ? "true" : "false";
          out += ", active_streams: ";
          append_keys(s.active_streams, out);
          out += " }";
          return out;
        } else if constexpr (std::is_same_v<E, sync_event::Stop>) {
          return "Stop";
        } else if constexpr (std::is_same_v<E, sync_event::TextLine>) {
          return "TextLine { " + byte_count(e.data.size()) + " }";
        } else if constexpr (std::is_same_v<E, sync_event::BinaryLine>) {
          return "BinaryLine { " + byte_count(e.data.size()) + " }";
        } else if constexpr (std::is_same_v<E, sync_event::CompletedUpload>) {
          return "CompletedUpload";
        } else if constexpr (std::is_same_v<E, sync_event::ConnectionEstablished>) {
          return "ConnectionEstablished";
        } else if constexpr (std::is_same_v<E, sync_event::ResponseStreamEnd>) {
          return "ResponseStreamEnd";
        } else {
          // A new alternative without its own branch fails to compile here.
          static_assert(std::is_same_v<E, sync_event::UpdateSubscriptions>);
          std::string out = "UpdateSubscriptions { keys: ";
          append_keys(e.keys, out);
          out += " }";
          return out;
        }
      },
      event);
}

}  // namespace ostrel::client
