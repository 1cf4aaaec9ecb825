// The connector of the sync client's tests against the development back end (tools/dev-backend): it
// signs in as one of the demo accounts once, and every fetch asks the back end's token route for a
// fresh sync token, as the till's own connector does. Tests steer it: count its fetches, make them
// fail or hang (and see a hanging fetch dropped), or hand out another endpoint than the back end's.
//
//   auto backend = test_support::DevBackend::start({.seed = "demo"});
//   auto connector = DevBackendConnector::sign_in(backend->api_url(), backend->sync_url());
//   ASSERT_TRUE(connector) << connector.error();
//   co_await connect(database, SyncOptions(5s, *connector, true));
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ostrel/connector.hpp"
#include "ostrel/error.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"

namespace ostrel::client::testing {

// A demo account that may sync (tools/dev-backend/README.md): the Kilele cashier.
struct DevBackendAccount {
  std::string phone = "0711000202";
  std::string pin = "1111";
};

class DevBackendConnector final : public BackendConnector {
 public:
  // Signs in at `api_url` with the account's phone and PIN; blocks, so call it off the runtime. The
  // credentials name `sync_url` as the endpoint.
  static std::expected<std::shared_ptr<DevBackendConnector>, std::string> sign_in(
      std::string api_url, std::string sync_url, DevBackendAccount account = {});

  // GET {api}/api/ostrel/token with the sign-in's token; a status other than 200 is an
  // UnexpectedStatusCode, a connection failure Http.
  runtime::Task<Result<SyncCredentials>> fetch_sync_credentials() override;
  // Nothing is queued in these tests.
  runtime::Task<Status> upload_data() override;

  // Fetches begun, and fetches dropped before they ended.
  int calls() const { return calls_.load(); }
  int cancelled() const { return cancelled_.load(); }
  // While set, a fetch waits until it is dropped or the hang is lifted.
  void set_hang(bool hang) { hang_.store(hang); }
  // While set, a fetch fails with this error without asking the back end.
  void set_failure(std::optional<OstrelError> failure);
  // The endpoint the credentials name from now on.
  void set_endpoint(std::string endpoint);
  // The sync token of the latest successful fetch ("" before any).
  std::string last_token() const;
  // The back end's token of the sign-in, for its control API (revoking it, say).
  const std::string& api_token() const { return api_token_; }

  DevBackendConnector(std::string api_url, std::string sync_url, std::string api_token,
                      std::shared_ptr<HttpClient> http);

 private:
  const std::string api_url_;
  const std::string api_token_;
  const std::shared_ptr<HttpClient> http_;
  mutable std::mutex lock_;
  std::string endpoint_;                // guarded by lock_
  std::string last_token_;              // guarded by lock_
  std::optional<OstrelError> failure_;  // guarded by lock_
  std::atomic<int> calls_{0};
  std::atomic<int> cancelled_{0};
  std::atomic<bool> hang_{false};
};

}  // namespace ostrel::client::testing
