// The sync client's object for one local database: its environment (HTTP client, connection pool,
// timer), the application schema, the one-time initialisation, the sync status, the stream
// subscriptions and the two actors that synchronise it.
//
// A SyncDatabase is two shared parts: the coordinator, through which commands reach the download and
// upload actors, and the state, which all work on the database shares. Copies share both. The actors
// and everything they run hold only the state, which refers to the coordinator weakly, so releasing
// the last SyncDatabase closes both command channels and the actors end.
//
// At open, in this order: load_core_extension(); open_connection_pool(path); make_http_client();
// new_sync_database(); create_sync_actors(); spawn_sync_actors(), whose handles may be dropped. No
// other operation may be called before create_sync_actors().
//
//   SyncDatabase db = new_sync_database(SyncEnvironment(make_http_client(), pool, runtime_timer()), schema);
//   spawn_sync_actors(create_sync_actors(db));
//   co_await connect(db, options);
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/value.hpp"
#include "ostrel/connector.hpp"
#include "ostrel/http_client.hpp"
#include "ostrel/pool.hpp"
#include "ostrel/schema.hpp"
#include "ostrel/sql.hpp"
#include "ostrel/status.hpp"
#include "ostrel/streams.hpp"
#include "ostrel/watch.hpp"
#include "runtime/executor.hpp"
#include "runtime/task.hpp"

namespace ostrel::client {

class Timer {
 public:
  virtual ~Timer() = default;
  // Completes once `duration` has passed. Cancellable.
  virtual runtime::Task<void> sleep(std::chrono::nanoseconds duration) const = 0;
};

// The program's timer: the runtime's own sleep, no state.
std::shared_ptr<Timer> runtime_timer();

struct SyncEnvironment {
  SyncEnvironment() = default;
  SyncEnvironment(std::shared_ptr<HttpClient> client, std::shared_ptr<ConnectionPool> connections,
                  std::shared_ptr<Timer> clock)
      : http(std::move(client)), pool(std::move(connections)), timer(std::move(clock)) {}
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<ConnectionPool> pool;
  std::shared_ptr<Timer> timer;
};

class SyncCoordinator;
struct DatabaseState;

class SyncDatabase {
 public:
  SyncDatabase(std::shared_ptr<SyncCoordinator> coordinator, std::shared_ptr<DatabaseState> state)
      : coordinator_(std::move(coordinator)), state_(std::move(state)) {}
  const std::shared_ptr<SyncCoordinator>& coordinator() const { return coordinator_; }
  const std::shared_ptr<DatabaseState>& state() const { return state_; }

 private:
  std::shared_ptr<SyncCoordinator> coordinator_;
  std::shared_ptr<DatabaseState> state_;
};

// Never fails; nothing runs until the actors are spawned and a caller asks.
SyncDatabase new_sync_database(SyncEnvironment environment, Schema schema);

// The two actors, built and not yet running. A second call on one database is fatal ("Actor already
// installed").
struct SyncActors {
  runtime::Task<void> download;
  runtime::Task<void> upload;
};
SyncActors create_sync_actors(const SyncDatabase& database);

// Spawns both on the runtime; each keeps running when its handle is dropped.
struct SyncActorHandles {
  runtime::JoinHandle<void> download;
  runtime::JoinHandle<void> upload;
};
SyncActorHandles spawn_sync_actors(SyncActors actors);

// Each completes once the actors have acknowledged the commands; none fails. connect stores the
// options' retry delay, then starts the upload actor and the download actor (with the same
// connector), in that order, so that the trigger the download sends once its stream is set up meets
// a started upload actor; disconnect stops the download actor, then the upload actor.
runtime::Task<void> connect(SyncDatabase database, SyncOptions options);
runtime::Task<void> disconnect(SyncDatabase database);
// After a stream subscription changed: re-read the engine's offline status when no iteration runs;
// tell the download actor every subscribed key.
runtime::Task<void> resolve_offline_state(SyncDatabase database);
runtime::Task<void> update_subscriptions(SyncDatabase database, std::vector<StreamKey> keys);

// The one-time initialisation (version check, engine tables, schema, offline status), run once per
// database object however many ask at once; its outcome, success or error, is final.
runtime::Task<Status> ensure_initialized(SyncDatabase database);
// Waits for the initialisation, then for a connection. Every user of the pool leases this way.
runtime::Task<Result<ConnectionLease>> acquire_connection(SyncDatabase database, bool write);

SyncStatusSnapshot current_sync_status(const SyncDatabase& database);
SyncStatusStream watch_sync_status(const SyncDatabase& database);

// A stream of the names of the tables each writer release found changed, from now on.
TableChangeStream watch_table_updates(const SyncDatabase& database);

// Stream subscriptions. The parameters must be a JSON object ("Parameters should be a JSON object").
struct StreamSubscriptionRequest {
  SyncDatabase database;
  std::string name;
  std::optional<std::string> parameters;
};
Result<StreamSubscriptionRequest> prepare_stream_request(const SyncDatabase& database, std::string name,
                                                         const std::optional<json::Value>& parameters);
// Applies the change to the engine's subscription table in one short transaction on the writer.
runtime::Task<Status> change_stream_subscription(SyncDatabase database, SubscriptionChange change);
StreamRegistration register_stream_subscription(const SyncDatabase& database, StreamKey key);
std::vector<StreamKey> registered_stream_keys(const SyncDatabase& database);
void remove_stream_key(const SyncDatabase& database, const StreamKey& key);

}  // namespace ostrel::client
