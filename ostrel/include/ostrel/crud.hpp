// The upload queue as the back-end connector reads it: one local transaction at a time, each
// completed (removed from the queue, the local target checkpoint moved) once it has been uploaded.
//
//   CrudCursor cursor(database);                 // reads nothing yet
//   QUORVEL_CO_TRY_ASSIGN(std::optional<CrudTransaction> tx, co_await next_crud_transaction(cursor));
//   if (!tx) co_return Status();                 // nothing queued
//   ... upload tx->entries ...
//   QUORVEL_CO_TRY(co_await complete(std::move(*tx), std::nullopt));
//
// A transaction is a run of consecutive queue ids sharing one tx_id (a gap in the ids splits one
// local transaction in two; a NULL tx_id reads as 0). A row whose data is NULL or no CRUD object
// fails every read that reaches it, and stays: uploads wait until it leaves the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "ostrel/database.hpp"
#include "ostrel/sql.hpp"
#include "runtime/executor.hpp"

namespace ostrel::client {

enum class UpdateType : std::uint8_t { kPut, kPatch, kDelete };

// One queued change, as the connector receives it.
struct CrudEntry {
  std::int64_t queue_id = 0;        // the row's id in ot_crud
  std::int64_t transaction_id = 0;  // the row's tx_id, 0 when NULL
  UpdateType op = UpdateType::kPut;
  std::string table;
  std::string id;
  std::optional<json::Object> data;
  std::optional<std::string> metadata;
  std::optional<json::Object> old;
  friend bool operator==(const CrudEntry&, const CrudEntry&) = default;
};

// The entries of one local transaction, in ascending queue id; complete() consumes it. It keeps the
// database's state (not the database object), so a transaction held by a connector keeps no actor
// running.
class CrudTransaction {
 public:
  CrudTransaction(std::int64_t transaction_id, std::vector<CrudEntry> entries, std::shared_ptr<DatabaseState> state);

  std::int64_t transaction_id() const { return transaction_id_; }
  const std::vector<CrudEntry>& entries() const { return entries_; }
  // REQUIRES: at least one entry (always so for a transaction read from the queue).
  std::int64_t last_entry_id() const { return entries_.back().queue_id; }
  const std::shared_ptr<DatabaseState>& state() const { return state_; }

 private:
  std::int64_t transaction_id_;
  std::vector<CrudEntry> entries_;
  std::shared_ptr<DatabaseState> state_;
};

// The caller's place in the queue; a new cursor stands before the oldest entry. Holds no lease.
class CrudCursor {
 public:
  explicit CrudCursor(const SyncDatabase& database);

  // The last entry id handed out so far; absent for a new cursor.
  std::optional<std::int64_t> position() const { return last_entry_id_; }

 private:
  friend runtime::Task<Result<std::optional<CrudTransaction>>> next_crud_transaction(CrudCursor& cursor);
  std::shared_ptr<DatabaseState> state_;
  std::optional<std::int64_t> last_entry_id_;
};

// The next transaction after the cursor's place, read with one statement on a reader lease (after
// the one-time initialisation); none when nothing follows. A transaction moves the cursor to its last
// entry; none and errors leave it where it was.
// REQUIRES: the cursor outlives the call.
runtime::Task<Result<std::optional<CrudTransaction>>> next_crud_transaction(CrudCursor& cursor);

// On the writer, in one SQLite transaction: removes the transaction's entries and every entry before
// them, and sets the target checkpoint to `write_checkpoint` when the queue is then empty, else to
// the largest 64-bit value (which the upload pass later replaces with one from the sync service). A
// failure, COMMIT's included, rolls back and leaves the queue and the target as they were.
runtime::Task<Status> complete(CrudTransaction transaction, std::optional<std::int64_t> write_checkpoint);

// One entry as a JSON object: {"op":"PUT"|"PATCH"|"DELETE","type":table,"id":id} with "data",
// "metadata" and "old" where the entry has them (absent members are left out, not null).
void write_crud_entry_json(const CrudEntry& entry, json::Writer& w);

}  // namespace ostrel::client
