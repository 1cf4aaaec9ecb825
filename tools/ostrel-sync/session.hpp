// One run of ostrel-sync over an opened database: the connector it hands the client, the task that
// prints every status change, and the commands read from standard input, each answered with one
// line. Every operation is the one the program's bridge makes for the page's equivalent request.
//
//   Session session(db, pool, connector, retry_delay, output);
//   if (!session.initialise()) ...
//   session.start_status_printer();
//   while (std::getline(std::cin, line) && session.run(line)) {}
//   session.finish();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/database.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "output.hpp"
#include "runtime/task.hpp"

namespace ostrel_sync {

// The credentials exactly as given, for every request. Uploads print each CRUD transaction they
// read as {"upload":[entries]} and then, by the mode: complete it (every transaction queued, in
// order), hold it (every one printed, none completed, success), fail with an UploadError of the
// mode's text after printing the first, or post each to the store back end's CRUD route and
// complete it once that answered 200 (any other answer is an UploadError naming the status).
class StaticConnector final : public ostrel::client::BackendConnector {
 public:
  // The database is kept weakly: its upload actor holds this connector, and a connector holding
  // the database would keep its actors, and its pool, from ever ending.
  StaticConnector(ostrel::client::SyncCredentials credentials, UploadMode upload,
                  const ostrel::client::SyncDatabase& database, std::shared_ptr<Output> output)
      : credentials_(std::move(credentials)),
        upload_(std::move(upload)),
        coordinator_(database.coordinator()),
        state_(database.state()),
        output_(std::move(output)),
        http_(upload_.kind == UploadMode::Kind::kCrud ? ostrel::client::make_http_client() : nullptr) {}

  runtime::Task<ostrel::client::Result<ostrel::client::SyncCredentials>> fetch_sync_credentials() override;
  runtime::Task<ostrel::client::Status> upload_data() override;

  const UploadMode& upload_mode() const { return upload_; }

 private:
  const ostrel::client::SyncCredentials credentials_;
  const UploadMode upload_;
  const std::weak_ptr<ostrel::client::SyncCoordinator> coordinator_;
  const std::weak_ptr<ostrel::client::DatabaseState> state_;
  const std::shared_ptr<Output> output_;
  const std::shared_ptr<ostrel::client::HttpClient> http_;  // for crud:URL only
};

class Session {
 public:
  // `pool` is the database's own, shared with its environment.
  Session(ostrel::client::SyncDatabase database, std::shared_ptr<ostrel::client::ConnectionPool> pool,
          std::shared_ptr<ostrel::client::BackendConnector> connector, std::chrono::milliseconds retry_delay,
          std::shared_ptr<Output> output);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The database's one-time initialisation; nothing else works when it failed.
  ostrel::client::Status initialise();

  // From now on, every status the watcher gives is printed, the current one first.
  void start_status_printer();
  void connect();

  // Runs one line of input and prints its answer; false after quit.
  bool run(std::string_view line);

  // Disconnects, stops the status printer and lets go of the database and every handle, then waits
  // (a few seconds at most) until the actors have let go of the pool, and closes its connections.
  void finish();

 private:
  std::string subscribe(std::string_view arguments);
  std::string unsubscribe(std::string_view arguments);

  std::optional<ostrel::client::SyncDatabase> database_;
  // Kept so that the connections close here, before the process ends, and not on an actor's
  // thread while it does.
  std::shared_ptr<ostrel::client::ConnectionPool> pool_;
  std::shared_ptr<ostrel::client::BackendConnector> connector_;
  std::chrono::milliseconds retry_delay_;
  std::shared_ptr<Output> output_;
  std::optional<runtime::JoinHandle<void>> status_printer_;
  // The bridge keeps a handle for as long as the page holds its stream; the tool, for its life.
  std::vector<std::shared_ptr<ostrel::client::StreamSubscriptionHandle>> handles_;
};

}  // namespace ostrel_sync
