// The connector's state and token handling, and the sync client's interface over them.
#include "connector/store_connector.hpp"

#include <utility>

#include "credentials.hpp"
#include "state.hpp"
#include "upload.hpp"

namespace quorvel::connector {
namespace {

// Adapts the shared state to the interface the sync client calls. It holds no data of its own
// beyond the shared pointer, so connectors made over one state all see the same token.
class StoreConnector final : public ostrel::client::BackendConnector {
 public:
  explicit StoreConnector(std::shared_ptr<StoreConnectorState> state) : state_(std::move(state)) {}

  runtime::Task<ostrel::client::Result<ostrel::client::SyncCredentials>> fetch_sync_credentials() override {
    // The namespace qualifier is needed: the bare name would find this member function instead of
    // the free one.
    return connector::fetch_sync_credentials(state_);
  }
  runtime::Task<ostrel::client::Status> upload_data() override { return connector::upload_data(state_); }

 private:
  std::shared_ptr<StoreConnectorState> state_;
};

}  // namespace

StoreConnectorState::StoreConnectorState(ConnectorSettings settings, const ostrel::client::SyncDatabase& database,
                                         http::Client client)
    : api_base_url(std::move(settings.api_base_url)),
      ostrel_url(std::move(settings.ostrel_url)),
      database_state(database.state()),
      http(std::move(client)),
      store_id(settings.store_id),
      token(std::move(settings.token)) {}

ostrel::client::Result<ostrel::client::SyncDatabase> StoreConnectorState::database() const {
  // Locking tests and takes hold in one step, so the state cannot be released between the check
  // and its use below.
  std::shared_ptr<ostrel::client::DatabaseState> state = database_state.lock();
  if (!state) {
    return std::unexpected(ostrel::client::ostrel_error_from_kind(
        ostrel::client::ArgumentError{"the connector's database has been closed"}));
  }
  return ostrel::client::SyncDatabase(nullptr, std::move(state));
}

// The client is created first, so a failure leaves no state behind. `database` is a by-value
// handle of which the state keeps only a weak reference, so the caller must hold the database
// elsewhere for later calls to find it.
std::expected<std::shared_ptr<StoreConnectorState>, std::string> make_connector_state(
    ConnectorSettings settings, ostrel::client::SyncDatabase database) {
  std::expected<http::Client, http::Error> client = http::Client::create();
  if (!client) return std::unexpected(client.error().message());
  return std::make_shared<StoreConnectorState>(std::move(settings), database, std::move(*client));
}

std::string current_token(const StoreConnectorState& state) {
  std::lock_guard guard(state.token_lock);
  // The returned copy is made before the guard is released, so a concurrent set_token cannot
  // change the text halfway through.
  return state.token;
}

// Reaches requests whose header is built afterwards; one that is already built keeps the earlier
// token.
void set_token(StoreConnectorState& state, std::string token) {
  std::string previous;
  {
    std::lock_guard guard(state.token_lock);
    // Both texts are moved, not copied, which keeps the time under the lock short.
    previous = std::exchange(state.token, std::move(token));
  }
  // The old text is released outside the lock.
}

std::shared_ptr<ostrel::client::BackendConnector> make_store_connector(std::shared_ptr<StoreConnectorState> state) {
  return std::make_shared<StoreConnector>(std::move(state));
}

}  // namespace quorvel::connector
