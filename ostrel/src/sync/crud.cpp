// The upload queue as the connector reads it, one local transaction at a time, and the completion
// of a transaction once it has been uploaded.
#include "ostrel/crud.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "db/state.hpp"
#include "sync/records.hpp"
#include "sync/upload.hpp"

namespace ostrel::client {
namespace {

// The first entry after the cursor, then each following id while it is exactly one more and has the
// same tx_id: a gap or a NULL tx_id ends the run. One statement, so the reader sees one snapshot of
// the queue even while the writer appends to it.
constexpr std::string_view kNextTransactionSql =
    "\n"
    "WITH RECURSIVE crud_entries AS (\n"
    "  SELECT id, tx_id, data FROM ot_crud WHERE id = (SELECT min(id) FROM ot_crud WHERE id > ?)\n"
    "  UNION ALL\n"
    "  SELECT ot_crud.id, ot_crud.tx_id, ot_crud.data FROM ot_crud\n"
    "    INNER JOIN crud_entries ON crud_entries.id + 1 = rowid\n"
    "  WHERE crud_entries.tx_id = ot_crud.tx_id\n"
    ")\n"
    "SELECT * FROM crud_entries;\n";
static_assert(kNextTransactionSql.size() == 332);

Result<CrudEntry> read_entry(sqlite3_stmt* stmt) {
  CrudEntry entry;
  entry.queue_id = sqlite3_column_int64(stmt, 0);
  entry.transaction_id = sqlite3_column_int64(stmt, 1);
  if (sqlite3_column_type(stmt, 2) == SQLITE_NULL) return std::unexpected(raw_sqlite_error(5000));
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 2));
  // A value that is not NULL and still gives no text could not be converted: out of memory.
  if (bytes == nullptr) return std::unexpected(raw_sqlite_error(SQLITE_NOMEM));
  const std::string_view text(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt, 2)));
  json::Result<CrudData> data = read_crud_data(text);
  if (!data) return std::unexpected(json_conversion_error(std::move(data).error()));
  entry.op = data->op;
  entry.table = std::move(data->type);
  entry.id = std::move(data->id);
  entry.data = std::move(data->data);
  entry.metadata = std::move(data->metadata);
  entry.old = std::move(data->old);
  return entry;
}

// The entries of the next transaction after `after`, empty when nothing follows.
Result<std::vector<CrudEntry>> read_next_entries(sqlite3* db, std::int64_t after) {
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(db, kNextTransactionSql));
  if (const int rc = sqlite3_bind_int64(stmt.get(), 1, after); rc != SQLITE_OK) {
    return std::unexpected(raw_sqlite_error(rc));
  }
  std::vector<CrudEntry> entries;
  for (;;) {
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return entries;
    if (rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
    QUORVEL_TRY_ASSIGN(CrudEntry entry, read_entry(stmt.get()));
    entries.push_back(std::move(entry));
  }
}

Status delete_through(sqlite3* db, std::int64_t last_entry_id) {
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(db, "DELETE FROM ot_crud WHERE id <= ?"));
  if (const int rc = sqlite3_bind_int64(stmt.get(), 1, last_entry_id); rc != SQLITE_OK) {
    return std::unexpected(raw_sqlite_error(rc));
  }
  return step_until_done(std::move(stmt));
}

// The write checkpoint only confirms the local changes when none is left in the queue; otherwise the
// target stays pending until a later completion empties it.
Result<std::int64_t> completion_target(sqlite3* db, std::optional<std::int64_t> write_checkpoint) {
  if (!write_checkpoint) return kPendingTarget;
  QUORVEL_TRY_ASSIGN(Statement stmt, prepare_statement(db, "SELECT 1 FROM ot_crud LIMIT 1"));
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return kPendingTarget;
  if (rc != SQLITE_DONE) return std::unexpected(raw_sqlite_error(rc));
  return *write_checkpoint;
}

// No suspension in here: the transaction begins and ends on the lease the caller holds.
Status complete_on(sqlite3* db, std::int64_t last_entry_id, std::optional<std::int64_t> write_checkpoint) {
  QUORVEL_TRY_ASSIGN(TransactionGuard transaction, begin_transaction(db));
  // A failure from here on drops the guard, which rolls the deletion back.
  QUORVEL_TRY(delete_through(db, last_entry_id));
  QUORVEL_TRY_ASSIGN(const std::int64_t target, completion_target(db, write_checkpoint));
  QUORVEL_TRY(update_target_checkpoint(db, target));
  return commit_transaction(std::move(transaction));
}

// The upload time limit stands still meanwhile: what is completed here has reached the back end
// already, and an upload given up now would post it again.
runtime::Task<Result<ConnectionLease>> writer_for_completion(std::shared_ptr<DatabaseState> state) {
  UploadClock::Pause pause(state->upload_clock);
  runtime::Task<Result<ConnectionLease>> acquiring = acquire_connection(state, /*write=*/true);
  co_return co_await std::move(acquiring);
}

}  // namespace

CrudTransaction::CrudTransaction(std::int64_t transaction_id, std::vector<CrudEntry> entries,
                                 std::shared_ptr<DatabaseState> state)
    : transaction_id_(transaction_id), entries_(std::move(entries)), state_(std::move(state)) {}

CrudCursor::CrudCursor(const SyncDatabase& database) : state_(database.state()) {}

runtime::Task<Result<std::optional<CrudTransaction>>> next_crud_transaction(CrudCursor& cursor) {
  std::shared_ptr<DatabaseState> state = cursor.state_;
  const std::int64_t after = cursor.last_entry_id_.value_or(-1);
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await acquire_connection(state, /*write=*/false));
  QUORVEL_CO_TRY_ASSIGN(std::vector<CrudEntry> entries, read_next_entries(lease.connection(), after));
  lease.release();
  if (entries.empty()) co_return std::optional<CrudTransaction>();
  const std::int64_t transaction_id = entries.front().transaction_id;
  cursor.last_entry_id_ = entries.back().queue_id;
  co_return CrudTransaction(transaction_id, std::move(entries), std::move(state));
}

runtime::Task<Status> complete(CrudTransaction transaction, std::optional<std::int64_t> write_checkpoint) {
  std::shared_ptr<DatabaseState> state = transaction.state();
  QUORVEL_CO_TRY_ASSIGN(ConnectionLease lease, co_await writer_for_completion(state));
  Status completed = complete_on(lease.connection(), transaction.last_entry_id(), write_checkpoint);
  lease.release();
  co_return completed;
}

void write_crud_entry_json(const CrudEntry& entry, json::Writer& w) {
  static constexpr std::string_view kOpNames[] = {"PUT", "PATCH", "DELETE"};
  const auto write_object = [&w](const json::Object& object) {
    w.begin_object();
    for (const json::Member& member : object) w.key(member.key).value(member.value);
    w.end_object();
  };
  w.begin_object().key("op").string(kOpNames[static_cast<std::size_t>(entry.op)]);
  w.key("type").string(entry.table).key("id").string(entry.id);
  if (entry.data) {
    w.key("data");
    write_object(*entry.data);
  }
  if (entry.metadata) w.key("metadata").string(*entry.metadata);
  if (entry.old) {
    w.key("old");
    write_object(*entry.old);
  }
  w.end_object();
}

}  // namespace ostrel::client
