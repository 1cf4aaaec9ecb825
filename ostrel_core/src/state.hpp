// ConnectionState: the extension's record for one database connection, shared by every SQL
// function and virtual table registered on it.
//
// The entry point creates it with one reference of its own; each registration that needs it takes
// one more (given back by release_state when SQLite destroys the registration), as do the installed
// hooks, the update-hooks context, the close table and the CRUD tables. The record, and whatever it
// still holds, goes with its last reference. Counts are plain integers: a connection and its state
// are used by one thread at a time.
//
// The first six fields each sit in a BorrowCell: one writer or any number of readers at a time. A
// conflicting borrow is a broken invariant and stops the process ("already borrowed", "already
// mutably borrowed"); the extension's call paths never nest such borrows.
//
//   ConnectionState* state = ConnectionState::create();
//   state->pending_updates.borrow_mut()->insert("ot_crud");
//   release_state(state);
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/fatal.hpp"
#include "error.hpp"

namespace ostrel::core {

// The features built on the state, which it holds without knowing them.
class BucketStorage;            // sync/bucket_storage.hpp
struct RawTableStatementCache;  // schema/raw_table_sql.hpp
struct Schema;                  // schema/schema.hpp
class SyncIterationHolder;      // sync/iteration_holder.hpp

template <class T>
class BorrowCell {
 public:
  class Ref {
   public:
    explicit Ref(const BorrowCell& cell) : cell_(&cell) { ++cell_->readers_; }
    ~Ref() { --cell_->readers_; }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    const T& operator*() const { return cell_->value_; }
    const T* operator->() const { return &cell_->value_; }

   private:
    const BorrowCell* cell_;
  };

  class Mut {
   public:
    explicit Mut(BorrowCell& cell) : cell_(&cell) { cell_->writer_ = true; }
    ~Mut() { cell_->writer_ = false; }
    Mut(const Mut&) = delete;
    Mut& operator=(const Mut&) = delete;
    T& operator*() const { return cell_->value_; }
    T* operator->() const { return &cell_->value_; }

   private:
    BorrowCell* cell_;
  };

  BorrowCell() = default;
  BorrowCell(const BorrowCell&) = delete;
  BorrowCell& operator=(const BorrowCell&) = delete;

  Ref borrow() const {
    if (writer_) base::fatal("already mutably borrowed");
    return Ref(*this);
  }
  Mut borrow_mut() {
    if (writer_ || readers_ != 0) base::fatal("already borrowed");
    return Mut(*this);
  }

 private:
  T value_{};
  mutable int readers_ = 0;
  bool writer_ = false;
};

class ConnectionState {
 public:
  // A new state holding one reference, the caller's.
  static ConnectionState* create();

  void retain() { ++references_; }
  // Drops one reference; the last one destroys the state.
  void release() {
    if (--references_ == 0) delete this;
  }

  ConnectionState(const ConnectionState&) = delete;
  ConnectionState& operator=(const ConnectionState&) = delete;

  // Tables changed by the transaction that is open now.
  BorrowCell<std::set<std::string>> pending_updates;
  // Tables changed by transactions committed since the last ostrel_update_hooks('get').
  BorrowCell<std::set<std::string>> committed_updates;
  // The statements inferred for raw tables; never null.
  BorrowCell<std::unique_ptr<RawTableStatementCache>> raw_table_statements;
  BorrowCell<std::shared_ptr<BucketStorage>> bucket_storage;
  BorrowCell<std::unique_ptr<SyncIterationHolder>> iteration_holder;
  // The schema last stored by a schema replacement on this connection (none before the first).
  BorrowCell<std::unique_ptr<Schema>> schema;

  // True while the sync engine writes downloaded rows into local tables, or while the raw tables'
  // clear statements run: local changes are not captured then.
  bool in_sync_operation = false;
  // True while the extension's update, commit and rollback hooks are installed.
  bool hooks_installed = false;

 private:
  ConnectionState();
  ~ConnectionState();

  int references_ = 1;
};

// SQLite's destructor for user data that holds a reference.
void release_state(void* state);

// Holds one reference for a scope.
class StateRef {
 public:
  explicit StateRef(ConnectionState* state) : state_(state) { state_->retain(); }
  ~StateRef() { state_->release(); }
  StateRef(const StateRef&) = delete;
  StateRef& operator=(const StateRef&) = delete;
  ConnectionState* get() const { return state_; }
  ConnectionState* operator->() const { return state_; }

 private:
  ConnectionState* state_;
};

// The connection's BucketStorage, built on first use and cached; a failed build caches nothing.
CoreResult<std::shared_ptr<BucketStorage>> shared_bucket_storage(ConnectionState& state, sqlite3* db);

// Replaces the stored schema.
void set_schema(ConnectionState& state, Schema schema);
// Read access to the stored schema (none before the first replacement).
BorrowCell<std::unique_ptr<Schema>>::Ref stored_schema(const ConnectionState& state);

}  // namespace ostrel::core
