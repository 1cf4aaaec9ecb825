#include "state.hpp"

#include "base/try.hpp"

namespace ostrel::core {

void release_state(void* state) { static_cast<ConnectionState*>(state)->release(); }

CoreResult<std::shared_ptr<BucketStorage>> shared_bucket_storage(ConnectionState& state,
                                                                  sqlite3* db) {
  auto cell = state.bucket_storage.borrow_mut();
  if (*cell) return *cell;
  QUORVEL_TRY_ASSIGN(auto built, prepare_bucket_storage(db));
  *cell = built;
  return *cell;
}

void set_schema(ConnectionState& state, Schema schema) {
  *state.schema.borrow_mut() = std::move(schema);
}

BorrowCell<std::optional<Schema>>::Ref stored_schema(const ConnectionState& state) {
  return state.schema.borrow();
}

}  // namespace ostrel::core
