/*
 * Tracks which page documents are live, holds their listeners, and turns one emission into script
 * texts for the caller to evaluate. A tag becomes live in note_document, which listen also calls,
 * and document_replaced moves the live set into the retired one. No tag is in both sets, since a
 * retired tag is refused before insertion.
 */
#include "events.hpp"

#include "json/writer.hpp"

namespace shell::internal {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool EventHub::note_document(std::string_view tag) {
  if (retired_tags_.contains(tag)) return false;
  if (!live_tags_.contains(tag)) live_tags_.emplace(tag);
  return true;
}

std::vector<std::string> EventHub::document_replaced() {
  // Copied first, because merge moves the elements out of the live set.
  std::vector<std::string> retired(live_tags_.begin(), live_tags_.end());
  retired_tags_.merge(live_tags_);
  live_tags_.clear();
  listeners_.clear();
  return retired;
}

std::expected<std::uint64_t, std::string> EventHub::listen(std::string_view tag, std::string_view event,
                                                           std::uint64_t handler) {
  if (!valid_event_name(event)) {
    return std::unexpected(
        std::string("invalid event name: only ASCII letters, digits, `-`, `/`, `:` and `_` are allowed"));
  }
  // A retired tag uses up an id too; a later unlisten with it finds nothing.
  std::uint64_t id = next_id_++;
  if (note_document(tag)) listeners_.emplace(id, Listener{std::string(tag), std::string(event), handler});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t id) {
  auto it = listeners_.find(id);
  if (it != listeners_.end() && it->second.event == event) listeners_.erase(it);
}

std::vector<std::string> EventHub::delivery_scripts(std::string_view event, std::string_view payload_json) const {
  // tag -> [[id, handler], ...]
  std::map<std::string_view, json::Writer> pairs_by_tag;
  for (const auto& [id, listener] : listeners_) {
    if (listener.event != event) continue;
    // The first match for a tag opens its outer array: listeners 3 and 5 with handlers 7 and 9
    // give [[3,7],[5,9]].
    auto [it, fresh] = pairs_by_tag.try_emplace(listener.tag);
    if (fresh) it->second.begin_array();
    it->second.begin_array().unsigned_integer(id).unsigned_integer(listener.handler).end_array();
  }
  std::vector<std::string> scripts;
  for (auto& [tag, pairs] : pairs_by_tag) {
    pairs.end_array();
    // Writing tag and event as JSON strings escapes quotes that would end the script's literals
    // early.
    json::Writer quoted_tag;
    quoted_tag.string(tag);
    json::Writer quoted_event;
    quoted_event.string(event);
    std::string script = "window.";
    script += kPageObject;
    script += "&&window.";
    script += kPageObject;
    script += ".deliver(";
    script += quoted_tag.str();
    script += ',';
    script += quoted_event.str();
    script += ',';
    script += pairs.str();
    script += ',';
    // Inserted unquoted as an argument expression, hence the precondition on the payload.
    script += payload_json;
    script += ");";
    scripts.push_back(std::move(script));
  }
  return scripts;
}

}  // namespace shell::internal
