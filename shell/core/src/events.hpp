// The shell's side of events to the page: who listens to what, and the scripts that deliver one
// emission.
//
// Each document that the main frame shows has a page-generation tag, a random text its page-side
// script makes when the document starts and sends with every invocation. When the main frame
// commits another document, or the web process ends, every tag seen so far retires: their listeners
// are dropped, and a listen that still arrives from such a document (it was in flight) registers
// nothing. A retired tag never comes back to life, so it retires only once. Delivery
// scripts carry the tag, and the page-side script ignores a delivery for another tag, so an
// emission evaluated after a reload reaches no stale handler.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace shell::internal {

// Event names: non-empty, of ASCII letters and digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

// The global the page-side script defines.
inline constexpr std::string_view kPageObject = "__QUORVEL_SHELL__";

class EventHub {
 public:
  // Records that `tag` invoked something; false when that document is gone.
  bool note_document(std::string_view tag);
  // Every live document went away (the main frame committed a new one, or the web process ended).
  // Returns the tags that retired now, in byte order; each tag is returned by one call only.
  std::vector<std::string> document_replaced();

  // The new listener's id (ids count from 1 and are never reused). A listener of a retired
  // document gets an id but is not registered. Fails for an invalid event name.
  std::expected<std::uint64_t, std::string> listen(std::string_view tag, std::string_view event, std::uint64_t handler);
  // Removes the listener if it listens to `event`; unknown ids are no failure.
  void unlisten(std::string_view event, std::uint64_t id);

  // One script per document with listeners of `event`; empty when nobody listens.
  // REQUIRES: `payload_json` is one well-formed JSON value.
  std::vector<std::string> delivery_scripts(std::string_view event, std::string_view payload_json) const;

  std::size_t listener_count() const { return listeners_.size(); }

 private:
  struct Listener {
    std::string tag;
    std::string event;
    std::uint64_t handler = 0;
  };
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Listener> listeners_;  // by id, so delivery follows registration order
  std::set<std::string, std::less<>> live_tags_;
  std::set<std::string, std::less<>> retired_tags_;
};

}  // namespace shell::internal
