// The bodies of the synchronisation commands, as the native command dispatcher calls them.
//
// They belong with the sync client and the back-end connector: an implementation holds the
// bridge's state (to resolve a database handle), the `ConnectorRegistry` and whatever creates a
// connector, and is handed to the dispatcher in `TillApp::sync`. The dispatcher reads and checks the
// arguments; these bodies start with arguments that are already well-typed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "runtime/executor.hpp"

namespace quorvel {

struct OstrelConnectArgs {
  std::uint64_t native_handle = 0;
  std::string api_base_url;
  std::string ostrel_url;
  std::string payload_token;
  std::optional<std::int64_t> store_id;

  friend bool operator==(const OstrelConnectArgs&, const OstrelConnectArgs&) = default;
};

class SyncCommands {
 public:
  virtual ~SyncCommands() = default;

  // `ostrel_connect` and `ostrel_disconnect` run as tasks of the runtime; several may run at once.
  // Success is the null reply, failure the text the page's promise is rejected with.
  virtual runtime::Task<std::expected<void, std::string>> ostrel_connect(OstrelConnectArgs args) = 0;
  virtual runtime::Task<std::expected<void, std::string>> ostrel_disconnect(std::uint64_t native_handle) = 0;

  // Runs on the main thread and must not wait for the network.
  virtual std::expected<void, std::string> ostrel_update_token(std::uint64_t native_handle,
                                                               std::string payload_token) = 0;
};

}  // namespace quorvel
