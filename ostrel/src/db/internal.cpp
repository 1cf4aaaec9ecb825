// The one-time initialisation of a database and the leases that wait for it.
#include <utility>

#include "base/try.hpp"
#include "db/state.hpp"
#include "ostrel/core_extension.hpp"
#include "ostrel/schema.hpp"
#include "ostrel/sql.hpp"

namespace ostrel::client {
namespace {

// Everything after the writer lease: no suspension from here on, so a cancelled runner never leaves
// half of it done.
Status initialize(DatabaseState& state, sqlite3* writer) {
  QUORVEL_TRY(check_core_extension_version(writer));
  QUORVEL_TRY_ASSIGN(TransactionGuard transaction, begin_transaction(writer));
  QUORVEL_TRY(run_sql(writer, "SELECT ostrel_init()"));
  QUORVEL_TRY(replace_schema(*state.schema, writer));
  QUORVEL_TRY(state.status.apply_offline_status(writer));
  // A failure above drops the guard, which rolls the migration and the schema back.
  return commit_transaction(std::move(transaction));
}

}  // namespace

runtime::Task<Status> ensure_initialized(std::shared_ptr<DatabaseState> state) {
  SharedFuture& future = state->initialisation;
  for (;;) {
    runtime::EventListener listener;
    switch (future.begin(listener)) {
      case SharedFuture::Turn::kDone: co_return future.result();
      case SharedFuture::Turn::kWait: co_await listener.wait(); continue;
      case SharedFuture::Turn::kRun: break;
    }
    // Cancelled while waiting for the writer, the guard hands the run to a waiting caller.
    SharedFuture::RunningGuard running(future);
    ConnectionLease lease = co_await lease_connection(state->environment.pool, /*write=*/true);
    Status result = initialize(*state, lease.connection());
    lease.release();
    future.finish(result);
    running.disarm();
    co_return result;
  }
}

runtime::Task<Result<ConnectionLease>> acquire_connection(std::shared_ptr<DatabaseState> state, bool write) {
  QUORVEL_CO_TRY(co_await ensure_initialized(state));
  co_return co_await lease_connection(state->environment.pool, write);
}

}  // namespace ostrel::client
