// The connector of the sync client's tests against the development back end (tools/dev-backend): it
// signs in as one of the demo accounts once, and every fetch asks the back end's token route for a
// fresh sync token, as the till's own connector does. Tests steer it: count its fetches, make them
// fail or hang (and see a hanging fetch dropped), or hand out another endpoint than the back end's.
// Uploads post the queue's first local transaction to the back end's CRUD route, one per call, and
// complete it; tests choose another upload mode and read the bodies posted.
//
//   auto backend = test_support::DevBackend::start({.seed = "demo"});
//   auto connector = DevBackendConnector::sign_in(backend->api_url(), backend->sync_url());
//   ASSERT_TRUE(connector) << connector.error();
//   (*connector)->set_database(database);        // only where something is uploaded
//   co_await connect(database, SyncOptions(5s, *connector, true));
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/connector.hpp"
#include "ostrel/database.hpp"
#include "ostrel/error.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"

namespace test_support {

// A demo account that may sync (tools/dev-backend/README.md): the Kilele cashier.
struct DevBackendAccount {
  std::string phone = "0711000202";
  std::string pin = "1111";
};

// What upload_data does with the queue.
struct UploadMode {
  enum class Kind {
    kComplete,  // post the first transaction, then complete it
    kFail,      // fail with UploadError(failure), reading and posting nothing
    kHold,      // post the first transaction and succeed without completing it
    kHang,      // wait until dropped (or the mode changes)
  };
  static UploadMode complete() { return {Kind::kComplete, {}}; }
  static UploadMode fail(std::string text) { return {Kind::kFail, std::move(text)}; }
  static UploadMode hold() { return {Kind::kHold, {}}; }
  static UploadMode hang() { return {Kind::kHang, {}}; }
  Kind kind = Kind::kComplete;
  std::string failure;
};

class DevBackendConnector final : public ostrel::client::BackendConnector {
 public:
  // Signs in at `api_url` with the account's phone and PIN; blocks, so call it off the runtime. The
  // credentials name `sync_url` as the endpoint.
  static std::expected<std::shared_ptr<DevBackendConnector>, std::string> sign_in(std::string api_url,
                                                                                  std::string sync_url,
                                                                                  DevBackendAccount account = {});

  // GET {api}/api/ostrel/token with the sign-in's token; a status other than 200 is an
  // UnexpectedStatusCode, a connection failure Http.
  runtime::Task<ostrel::client::Result<ostrel::client::SyncCredentials>> fetch_sync_credentials() override;
  // By the upload mode: the queue's first local transaction from a new cursor (none: success at once)
  // posted to {api}/api/ostrel/crud as {"client_id","transaction_id","entries"} with the sign-in's
  // token, then completed with no write checkpoint. The client id is the database's own
  // (ostrel_client_id()), so that the back end's once-only record of applied transactions tells
  // two databases apart. A status other than 200 is an UploadError naming it; no database (never
  // set, or gone) is an UploadError too.
  runtime::Task<ostrel::client::Status> upload_data() override;

  // The database uploads read from. Kept weakly: the upload actor holds its connector, and a
  // connector holding its database would keep that database's actors, and its pool, from ever ending.
  void set_database(const ostrel::client::SyncDatabase& database);
  void set_upload_mode(UploadMode mode);
  // Uploads begun, uploads dropped before they ended, and every body posted (in order).
  int upload_calls() const { return upload_calls_.load(); }
  int uploads_cancelled() const { return uploads_cancelled_.load(); }
  std::vector<std::string> posted_bodies() const;

  // Fetches begun, and fetches dropped before they ended.
  int calls() const { return calls_.load(); }
  int cancelled() const { return cancelled_.load(); }
  // While set, a fetch waits until it is dropped or the hang is lifted.
  void set_hang(bool hang) { hang_.store(hang); }
  // While set, a fetch fails with this error without asking the back end.
  void set_failure(std::optional<ostrel::client::OstrelError> failure);
  // The endpoint the credentials name from now on.
  void set_endpoint(std::string endpoint);
  // The sync token of the latest successful fetch ("" before any).
  std::string last_token() const;
  // The back end's token of the sign-in, for its control API (revoking it, say).
  const std::string& api_token() const { return api_token_; }

  DevBackendConnector(std::string api_url, std::string sync_url, std::string api_token,
                      std::shared_ptr<ostrel::client::HttpClient> http);

 private:
  // With `complete_it` false, the hold mode: posted and left in the queue.
  runtime::Task<ostrel::client::Status> upload_first_transaction(ostrel::client::SyncDatabase database,
                                                                 bool complete_it);

  const std::string api_url_;
  const std::string api_token_;
  const std::shared_ptr<ostrel::client::HttpClient> http_;
  mutable std::mutex lock_;
  std::string endpoint_;                                        // guarded by lock_
  std::string last_token_;                                      // guarded by lock_
  std::optional<ostrel::client::OstrelError> failure_;          // guarded by lock_
  UploadMode upload_mode_;                                      // guarded by lock_
  std::vector<std::string> posted_;                             // guarded by lock_
  std::weak_ptr<ostrel::client::SyncCoordinator> coordinator_;  // guarded by lock_
  std::weak_ptr<ostrel::client::DatabaseState> state_;          // guarded by lock_
  std::atomic<int> calls_{0};
  std::atomic<int> cancelled_{0};
  std::atomic<bool> hang_{false};
  std::atomic<int> upload_calls_{0};
  std::atomic<int> uploads_cancelled_{0};
};

}  // namespace test_support
