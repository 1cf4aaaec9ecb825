// SyncClient: the holder of a connection's sync iteration, kept in the ConnectionState.
//
// It is created by the first sync operation on a connection and destroyed with the connection's
// engine state (or when the close table tears that state down); destroying it ends any iteration.
#pragma once

#include <sqlite3.h>

namespace ostrel::core {

class ConnectionState;

class SyncClient {
 public:
  // `state` owns the client; the back reference needs no count of its own.
  SyncClient(sqlite3* db, ConnectionState* state) : db_(db), state_(state) {}
  SyncClient(const SyncClient&) = delete;
  SyncClient& operator=(const SyncClient&) = delete;

  sqlite3* db() const { return db_; }
  ConnectionState* state() const { return state_; }

  // True while an iteration runs. The streaming iteration is driven through the control function,
  // which this build does not register yet, so none can be running.
  bool has_running_iteration() const { return false; }

 private:
  sqlite3* db_;
  ConnectionState* state_;
};

}  // namespace ostrel::core
