// The nine commands. Each looks its ids up in the registry, holds what it found for its own length
// only, and registers what it made last, so that a failed command leaves the registry as it was.
#include "command.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/overload.hpp"
#include "base/try.hpp"
#include "lease.hpp"
#include "open.hpp"
#include "ostrel/database.hpp"
#include "registry.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "statement.hpp"

namespace bridge::internal {
namespace {

namespace client = ostrel::client;
using Subscription = client::StreamSubscriptionHandle;

BridgeError client_error(client::OstrelError error) { return BridgeError{ClientError{std::move(error)}}; }

template <class T>
BridgeResult<T> from_client(client::Result<T> result) {
  if (!result) return std::unexpected(client_error(std::move(result).error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// An id looked up as one kind: InvalidHandle when it is not registered, WrongHandleType when it
// stands for another kind.
template <class T>
BridgeResult<std::shared_ptr<T>> look_up(const HandleRegistry& registry, HandleId id) {
  QUORVEL_TRY_ASSIGN(HandleTarget found, registry.lookup_handle(id));
  auto* target = std::get_if<std::shared_ptr<T>>(&found.target);
  if (target == nullptr) return std::unexpected(BridgeError{WrongHandleType{}});
  return std::move(*target);
}

// A lease or subscription made for a document that retired meanwhile is not registered; the
// registry has released it by now. The answer goes nowhere: the document is gone.
BridgeResult<Response> register_for(HandleRegistry& registry, HandleTarget target) {
  std::optional<HandleId> id = registry.register_for_document(std::move(target));
  if (!id) {
    return std::unexpected(client_error(client::OstrelError(client::ArgumentError{"the calling document went away"})));
  }
  return CreatedHandle{*id};
}

runtime::Task<BridgeResult<Response>> open_database(CommandContext& context, OpenDatabase& command) {
  // Opening reads and writes files, so it runs on the blocking pool; the map's lock is taken there,
  // and the name is checked there before anything opens.
  auto open = [&context, &command]() {
    return open_bridge_database(context.state->databases, context.app, command.name, std::move(command.schema),
                                context.app_data_dir);
  };
  client::Result<std::shared_ptr<DatabaseEntry>> opened = co_await runtime::spawn_blocking(std::move(open));
  QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<DatabaseEntry> entry, from_client(std::move(opened)));
  const std::int32_t event_key = entry->event_key;
  HandleId id = context.state->registry.register_handle(HandleTarget{std::move(entry), context.document});
  co_return CreatedDatabase{id, event_key};
}

runtime::Task<BridgeResult<Response>> acquire(CommandContext& context, const AcquireConnection& command) {
  std::optional<std::chrono::nanoseconds> limit;
  if (command.timeout) {
    QUORVEL_CO_TRY_ASSIGN(limit, page_duration(*command.timeout, "timeout"));
  }
  QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<DatabaseEntry> entry,
                        look_up<DatabaseEntry>(context.state->registry, command.database));
  runtime::Deadline deadline = limit ? runtime::Deadline::after(*limit) : runtime::Deadline::never();
  std::optional<client::Result<client::ConnectionLease>> leased =
      co_await lease_within(entry->database, command.write, std::move(deadline));
  if (!leased) co_return std::unexpected(BridgeError{ConnectionTimeout{}});
  QUORVEL_CO_TRY_ASSIGN(client::ConnectionLease lease, from_client(std::move(*leased)));
  auto connection = std::make_shared<LeasedConnection>(std::move(lease));
  co_return register_for(context.state->registry, HandleTarget{std::move(connection), context.document});
}

// One statement or batch on a lease, under the lease's lock, on the blocking pool. The lock is held
// until the pool has finished with the connection, so statements on one lease never overlap even
// when the lease is closed meanwhile (the guard keeps the connection until then).
template <class Request>
runtime::Task<BridgeResult<Response>> execute(CommandContext& context, const Request& request) {
  QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<LeasedConnection> connection,
                        look_up<LeasedConnection>(context.state->registry, request.connection));
  LeasedConnection::Guard guard = co_await connection->lock();
  sqlite3* db = guard->connection();
  auto run = [&request, db]() {
    if constexpr (std::is_same_v<Request, ExecuteSql>) {
      return execute_sql(request, db);
    } else {
      return execute_batch(request, db);
    }
  };
  auto result = co_await runtime::spawn_blocking(std::move(run));
  guard.unlock();
  QUORVEL_CO_TRY_ASSIGN(auto rows, from_client(std::move(result)));
  co_return Response(std::move(rows));
}

runtime::Task<BridgeResult<Response>> disconnect(CommandContext& context, const Disconnect& command) {
  QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<DatabaseEntry> entry,
                        look_up<DatabaseEntry>(context.state->registry, command.id));
  co_await client::disconnect(entry->database);
  co_return Void{};
}

runtime::Task<BridgeResult<Response>> subscribe(CommandContext& context, SubscribeToStream& command) {
  QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<DatabaseEntry> entry,
                        look_up<DatabaseEntry>(context.state->registry, command.database));
  const client::SyncDatabase& database = entry->database;
  client::Result<client::StreamSubscriptionRequest> prepared =
      client::prepare_stream_request(database, std::move(command.name), command.parameters);
  QUORVEL_CO_TRY_ASSIGN(client::StreamSubscriptionRequest request, from_client(std::move(prepared)));
  std::optional<std::chrono::nanoseconds> ttl;
  if (command.ttl) {
    QUORVEL_CO_TRY_ASSIGN(ttl, page_duration(*command.ttl, "ttl"));
  }
  client::StreamKey key = client::make_stream_key(request.name, request.parameters);
  client::SubscriptionChange change = client::SubscribeChange{key, ttl, command.priority};
  client::Status changed = co_await client::change_stream_subscription(database, std::move(change));
  QUORVEL_CO_TRY(from_client(std::move(changed)));
  co_await client::resolve_offline_state(database);
  client::StreamRegistration registration = client::register_stream_subscription(database, std::move(key));
  if (registration.keys) co_await client::update_subscriptions(database, std::move(*registration.keys));
  co_return register_for(context.state->registry, HandleTarget{std::move(registration.handle), context.document});
}

runtime::Task<BridgeResult<Response>> unsubscribe(CommandContext& context, UnsubscribeAll& command) {
  QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<DatabaseEntry> entry,
                        look_up<DatabaseEntry>(context.state->registry, command.database));
  const client::SyncDatabase& database = entry->database;
  client::Result<client::StreamSubscriptionRequest> prepared =
      client::prepare_stream_request(database, std::move(command.name), command.parameters);
  QUORVEL_CO_TRY_ASSIGN(client::StreamSubscriptionRequest request, from_client(std::move(prepared)));
  client::StreamKey key = client::make_stream_key(request.name, request.parameters);
  // Forgotten first: a subscription made meanwhile gets a new record, and the key is not put back
  // when the change below fails.
  client::remove_stream_key(database, key);
  client::SubscriptionChange change = client::UnsubscribeChange{std::move(key)};
  client::Status changed = co_await client::change_stream_subscription(database, std::move(change));
  QUORVEL_CO_TRY(from_client(std::move(changed)));
  co_return Void{};
}

runtime::Task<BridgeResult<Response>> close_handle(CommandContext& context, const CloseHandle& command) {
  QUORVEL_CO_TRY(context.state->registry.remove_handle(command.id));
  co_return Void{};
}

runtime::Task<BridgeResult<Response>> sync_status(CommandContext& context, const GetSyncStatus& command) {
  QUORVEL_CO_TRY_ASSIGN(std::shared_ptr<DatabaseEntry> entry,
                        look_up<DatabaseEntry>(context.state->registry, command.id));
  co_return SyncStatus{client::current_sync_status(entry->database)};
}

}  // namespace

runtime::Task<BridgeResult<Response>> run_bridge_command(CommandContext context, Command command) {
  // Named before it is awaited: g++ 12 destroys the temporaries of a co_await expression twice, and
  // the visitor is one.
  runtime::Task<BridgeResult<Response>> run =
      std::visit(base::Overload{
                     [&](OpenDatabase& c) { return open_database(context, c); },
                     [&](CloseHandle& c) { return close_handle(context, c); },
                     [&](AcquireConnection& c) { return acquire(context, c); },
                     [&](ExecuteSql& c) { return execute(context, c); },
                     [&](ExecuteBatch& c) { return execute(context, c); },
                     [&](Disconnect& c) { return disconnect(context, c); },
                     [&](SubscribeToStream& c) { return subscribe(context, c); },
                     [&](UnsubscribeAll& c) { return unsubscribe(context, c); },
                     [&](GetSyncStatus& c) { return sync_status(context, c); },
                 },
                 command);
  co_return co_await std::move(run);
}

}  // namespace bridge::internal
