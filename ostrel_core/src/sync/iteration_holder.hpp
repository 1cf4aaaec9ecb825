// SyncIterationHolder: the holder of a connection's sync iteration, kept in the ConnectionState.
//
// The control function creates it at the first start, stop or event call on a connection, with
// the connection's shared BucketStorage; it is destroyed with the connection's engine state (or
// when the close table tears that state down). Destroying it discards a running iteration without
// instructions. Events reach the iteration through push_event (sync/iteration.hpp).
#pragma once

#include <sqlite3.h>

#include <memory>

namespace ostrel::core {

class BucketStorage;
class ConnectionState;
class SyncIteration;

class SyncIterationHolder {
 public:
  // `state` owns the holder; the back reference needs no count of its own. A holder without
  // storage can hold no iteration: push_event REQUIRES storage() to be set.
  SyncIterationHolder(sqlite3* db, ConnectionState* state, std::shared_ptr<BucketStorage> storage = nullptr);
  ~SyncIterationHolder();
  SyncIterationHolder(const SyncIterationHolder&) = delete;
  SyncIterationHolder& operator=(const SyncIterationHolder&) = delete;

  sqlite3* db() const { return db_; }
  ConnectionState* state() const { return state_; }
  const std::shared_ptr<BucketStorage>& storage() const { return storage_; }

  bool has_running_iteration() const { return iteration_ != nullptr; }
  std::unique_ptr<SyncIteration>& iteration() { return iteration_; }

 private:
  sqlite3* db_;
  ConnectionState* state_;
  std::shared_ptr<BucketStorage> storage_;
  std::unique_ptr<SyncIteration> iteration_;
};

}  // namespace ostrel::core
