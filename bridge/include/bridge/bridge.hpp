// The webview database bridge: the plugin `ostrel`, whose one command "plugin:ostrel|ostrel" is the
// page's way to its local database (open, lease, run SQL, subscribe, read the sync status), and the
// lookup through which the application's sync commands reach a database the page opened.
//
//   builder.plugin(bridge::build_bridge_plugin());     // its set-up manages the state bridge::Ostrel
//   ...
//   auto database = bridge::database_by_handle(app.state<bridge::Ostrel>(), native_handle);
//   if (!database) return reject(database.error().display());
#pragma once

#include <memory>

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

// The plugin: name "ostrel", the command "ostrel", a set-up that manages an empty Ostrel, and the
// retirement hook that closes what a document that went away left open.
shell::Plugin build_bridge_plugin();

// The sync client's database behind a Database handle, as a new reference of its own (closing the
// handle later does not stop what the caller starts with it). InvalidHandle for an id that is not
// registered, WrongHandleType for a lease or a subscription.
BridgeResult<ostrel::client::SyncDatabase> database_by_handle(const Ostrel& state, HandleId id);

}  // namespace bridge
