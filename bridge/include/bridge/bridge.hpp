// The webview database bridge: the plugin `ostrel`, whose one command "plugin:ostrel|ostrel" is the
// page's way to its local database (open, lease, run SQL, subscribe, read the sync status), and the
// lookup through which the application's sync commands reach a database the page opened.
//
//   builder.plugin(bridge::build_bridge_plugin());     // its set-up manages the state bridge::Ostrel
//   ...
//   auto database = bridge::database_by_handle(app.state<bridge::Ostrel>(), native_handle);
//   if (!database) return reject(database.error().display());
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bridge/error.hpp"
#include "bridge/records.hpp"
#include "ostrel/database.hpp"
#include "shell/plugin.hpp"

namespace bridge {

namespace internal {
struct OstrelState;
}

// The bridge's managed state: the handle registry, the open databases by name and the event-key
// counter. Copies share one state.
class Ostrel {
 public:
  Ostrel();
  internal::OstrelState& impl() const { return *impl_; }

 private:
  std::shared_ptr<internal::OstrelState> impl_;
};

// Which commands the plugin answers. A development build adds "plugin:ostrel|handle_counts", whose
// reply is what the bridge holds at that moment, as JSON:
//   {"databases":1,"connections":0,"subscriptions":2,"readersOut":0,"writersOut":0,"statements":0,
//    "sqliteBytes":2097152,"heapInUse":9437184,"heapHeld":12582912}
// the registry's handles by kind, the connections out of the open databases' pools (to the page's
// leases and to the sync client's work), the page's statements compiled and not yet finalized, the
// bytes SQLite has allocated in the whole process (its page caches most of it), and malloc's bytes in
// use and held from the system, in use or free (-1 where the C library gives no reading). A long run
// reads it to see that nothing outlives the calls that made it, and to tell the page caches filling
// to their bound, and malloc keeping what was freed around them, from a leak.
enum class BridgeCommands : std::uint8_t { kPage, kPageAndCounts };

// The plugin: name "ostrel", the command "ostrel", a set-up that manages an empty Ostrel, and the
// retirement hook that closes what a document that went away left open.
shell::Plugin build_bridge_plugin(BridgeCommands commands = BridgeCommands::kPage);

// The reply of "plugin:ostrel|handle_counts".
std::string handle_counts_json(const Ostrel& state);

// The sync client's database behind a Database handle, as a new reference of its own (closing the
// handle later does not stop what the caller starts with it). InvalidHandle for an id that is not
// registered, WrongHandleType for a lease or a subscription.
BridgeResult<ostrel::client::SyncDatabase> database_by_handle(const Ostrel& state, HandleId id);

}  // namespace bridge
