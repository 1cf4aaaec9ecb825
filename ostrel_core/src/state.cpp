/*
 * Manages the per-connection state: its creation and release, the stored schema and the bucket
 * storage. The statement cache exists from construction, while the storage is built on first use
 * and then shared.
 */
#include "state.hpp"

#include "base/try.hpp"
#include "schema/raw_table_sql.hpp"
#include "schema/schema.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/iteration_holder.hpp"

namespace ostrel::core {

ConnectionState* ConnectionState::create() { return new ConnectionState(); }

ConnectionState::ConnectionState() { *raw_table_statements.borrow_mut() = std::make_unique<RawTableStatementCache>(); }

ConnectionState::~ConnectionState() = default;

void release_state(void* state) { static_cast<ConnectionState*>(state)->release(); }

CoreResult<std::shared_ptr<BucketStorage>> shared_bucket_storage(ConnectionState& state, sqlite3* db) {
  auto cell = state.bucket_storage.borrow_mut();
  // A failed build leaves the cell empty, so the next call tries again.
  if (*cell) return *cell;
  QUORVEL_TRY_ASSIGN(auto built, prepare_bucket_storage(db));
  *cell = built;
  return *cell;
}

void set_schema(ConnectionState& state, Schema schema) {
  *state.schema.borrow_mut() = std::make_unique<Schema>(std::move(schema));
}

// Returns a live borrow: drop it before calling set_schema, which borrows the same cell mutably.
BorrowCell<std::unique_ptr<Schema>>::Ref stored_schema(const ConnectionState& state) { return state.schema.borrow(); }

}  // namespace ostrel::core
