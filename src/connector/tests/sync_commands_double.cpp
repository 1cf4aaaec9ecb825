/*
 * Stands in for the store connector using plain memory. make_connector_state fills a state and
 * counts it, and make_store_connector wraps that state in a connector whose credential fetch and
 * upload both end in the same error. The token is held twice: set_token and current_token work on
 * the locked copy, while the settings keep the first value.
 */
#include "sync_commands_double.hpp"

#include <atomic>
#include <memory>
#include <utility>

#include "ostrel/error.hpp"

namespace quorvel::connector {
namespace {

std::atomic<std::size_t> made{0};

ostrel::client::OstrelError no_back_end() {
  return ostrel::client::OstrelError(ostrel::client::ArgumentError{"the test double has no back end"});
}

class FailingConnector final : public ostrel::client::BackendConnector {
 public:
  explicit FailingConnector(std::shared_ptr<StoreConnectorState> state) : state_(std::move(state)) {}
  runtime::Task<ostrel::client::Result<ostrel::client::SyncCredentials>> fetch_sync_credentials() override {
    co_return std::unexpected(no_back_end());
  }
  runtime::Task<ostrel::client::Status> upload_data() override { co_return std::unexpected(no_back_end()); }

 private:
  std::shared_ptr<StoreConnectorState> state_;
};

}  // namespace

std::expected<std::shared_ptr<StoreConnectorState>, std::string> make_connector_state(
    ConnectorSettings settings, ostrel::client::SyncDatabase database) {
  auto state = std::make_shared<StoreConnectorState>();
  // Copied before the settings are moved from on the next line; in the other order the token could
  // be read empty.
  state->token = settings.token;
  state->settings = std::move(settings);
  state->database = database.state().get();
  ++made;
  return state;
}

std::string current_token(const StoreConnectorState& state) {
  std::lock_guard guard(state.token_lock);
  return state.token;
}

void set_token(StoreConnectorState& state, std::string token) {
  std::lock_guard guard(state.token_lock);
  state.token = std::move(token);
}

std::shared_ptr<ostrel::client::BackendConnector> make_store_connector(std::shared_ptr<StoreConnectorState> state) {
  return std::make_shared<FailingConnector>(std::move(state));
}

std::size_t testing::states_made() { return made.load(); }

}  // namespace quorvel::connector
