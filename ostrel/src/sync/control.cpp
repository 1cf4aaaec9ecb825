// The iteration's one way into the engine, ostrel_control, and the JSON payloads it hands over.
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/try.hpp"
#include "json/writer.hpp"
#include "ostrel/schema.hpp"
#include "sync/iteration.hpp"
#include "util/fatal.hpp"

namespace ostrel::client {
namespace {

// What one event binds: the operation and a payload that is text, a blob or NULL.
struct ControlCall {
  std::string_view operation;
  std::variant<std::monostate, std::string, std::string_view, const std::vector<std::uint8_t>*> payload;
};

Result<ControlCall> control_call(const SyncEvent& event) {
  return std::visit(
      [](const auto& e) -> Result<ControlCall> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, sync_event::Start>) {
          QUORVEL_TRY_ASSIGN(std::string payload, write_start_payload(e.start));
          return ControlCall{"start", std::move(payload)};
        } else if constexpr (std::is_same_v<E, sync_event::Stop>) {
          return ControlCall{"stop", std::monostate{}};
        } else if constexpr (std::is_same_v<E, sync_event::TextLine>) {
          return ControlCall{"line_text", std::string_view(e.data)};
        } else if constexpr (std::is_same_v<E, sync_event::BinaryLine>) {
          return ControlCall{"line_binary", &e.data};
        } else if constexpr (std::is_same_v<E, sync_event::CompletedUpload>) {
          return ControlCall{"completed_upload", std::monostate{}};
        } else if constexpr (std::is_same_v<E, sync_event::ConnectionEstablished>) {
          return ControlCall{"connection", std::string_view("established")};
        } else if constexpr (std::is_same_v<E, sync_event::ResponseStreamEnd>) {
          return ControlCall{"connection", std::string_view("end")};
        } else {
          static_assert(std::is_same_v<E, sync_event::UpdateSubscriptions>);
          return ControlCall{"update_subscriptions", write_update_subscriptions_payload(e.keys)};
        }
      },
      event);
}

int bind_text(sqlite3_stmt* stmt, int index, std::string_view text) {
  return sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int bind_payload(sqlite3_stmt* stmt, const ControlCall& call) {
  return std::visit(
      [stmt](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return sqlite3_bind_null(stmt, 2);
        } else if constexpr (std::is_same_v<P, const std::vector<std::uint8_t>*>) {
          // A zero-length blob rather than NULL for an empty document: the engine asks for a blob.
          static const std::uint8_t kNone = 0;
          const void* bytes = p->empty() ? &kNone : static_cast<const void*>(p->data());
          return sqlite3_bind_blob64(stmt, 2, bytes, p->size(), SQLITE_STATIC);
        } else {
          return bind_text(stmt, 2, std::string_view(p));
        }
      },
      call.payload);
}

// What an event writes may be downloaded again: the engine keeps its bucket positions and
// checkpoints in the same transaction as the rows, so a commit that a power cut takes away takes
// its positions with it and the next connection asks for the same data. An event's commit therefore
// does not wait for the disk (synchronous NORMAL: in WAL mode the log is synced only by the next
// FULL commit or checkpoint, with these frames in it). Everything else on the writer, the page's
// sales and the uploads among it, must be on the disk once reported, so FULL is put back before the
// writer goes back to its pool, however the event ended.
//
// Only in WAL mode: with a rollback journal, NORMAL can cost the database itself, not just the
// latest commits. SQLite refuses to change the level inside a transaction, so the guard is made
// before the event's transaction begins and goes after it has ended.
class CommitsWithoutSync {
 public:
  // Leaves the level alone outside WAL mode, and inside a transaction (not the event's to use:
  // begin_transaction refuses it).
  static Result<CommitsWithoutSync> begin(sqlite3* writer) {
    if (sqlite3_get_autocommit(writer) == 0) return CommitsWithoutSync(nullptr);
    QUORVEL_TRY_ASSIGN(Statement mode, prepare_statement(writer, "PRAGMA journal_mode"));
    if (int rc = sqlite3_step(mode.get()); rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(mode.get(), 0));
    if (name == nullptr || std::string_view(name) != "wal") return CommitsWithoutSync(nullptr);
    mode.reset();
    QUORVEL_TRY(run_sql(writer, "PRAGMA synchronous = NORMAL"));
    return CommitsWithoutSync(writer);
  }
  CommitsWithoutSync(CommitsWithoutSync&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  CommitsWithoutSync& operator=(CommitsWithoutSync&&) = delete;
  ~CommitsWithoutSync() {
    if (db_ == nullptr) return;
    // The event's guard rolls back what it did not commit; a ROLLBACK that failed there is tried
    // again, since the level cannot change while the transaction is open.
    if (sqlite3_get_autocommit(db_) == 0) (void)run_sql(db_, "ROLLBACK");
    Status restored = run_sql(db_, "PRAGMA synchronous = FULL");
    if (!restored) restored = run_sql(db_, "PRAGMA synchronous = FULL");
    // A writer that went on committing without waiting for the disk would lose reported sales.
    if (!restored) fatal("could not make the writer's commits wait for the disk again: " + restored.error().display());
  }

 private:
  explicit CommitsWithoutSync(sqlite3* db) : db_(db) {}
  sqlite3* db_;  // null: the level was left as it was
};

void write_stream_keys(const std::vector<StreamKey>& keys, json::Writer& w) {
  w.begin_array();
  for (const StreamKey& key : keys) write_stream_key_json(key, w);
  w.end_array();
}

}  // namespace

Result<std::string> write_start_payload(const StartDownloadIteration& start) {
  // The schema's document is written apart, since writing it can fail.
  std::string schema;
  QUORVEL_TRY(write_schema_json(*start.schema, schema));
  json::Writer w;
  w.begin_object().key("parameters").value(start.parameters).key("schema").raw(schema);
  w.key("include_defaults").boolean(start.include_defaults).key("active_streams");
  write_stream_keys(start.active_streams, w);
  w.end_object();
  return w.take();
}

std::string write_update_subscriptions_payload(const std::vector<StreamKey>& keys) {
  json::Writer w;
  write_stream_keys(keys, w);
  return w.take();
}

Result<std::vector<Instruction>> invoke_control(sqlite3* writer, const SyncEvent& event) {
  // Declared before the transaction's guard, so that it puts the level back after the transaction.
  QUORVEL_TRY_ASSIGN(CommitsWithoutSync unsynced, CommitsWithoutSync::begin(writer));
  QUORVEL_TRY_ASSIGN(TransactionGuard transaction, begin_transaction(writer));
  // Declared after the guard, so that an early return finalizes the statement before the guard's
  // ROLLBACK runs.
  QUORVEL_TRY_ASSIGN(ControlCall call, control_call(event));
  QUORVEL_TRY_ASSIGN(Statement statement, prepare_statement(writer, "SELECT ostrel_control(?, ?)"));
  if (int rc = bind_text(statement.get(), 1, call.operation); rc != SQLITE_OK) {
    return std::unexpected(raw_sqlite_error(rc));
  }
  if (int rc = bind_payload(statement.get(), call); rc != SQLITE_OK) return std::unexpected(raw_sqlite_error(rc));
  if (int rc = sqlite3_step(statement.get()); rc != SQLITE_ROW) return std::unexpected(raw_sqlite_error(rc));

  if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL) {
    return std::unexpected(ostrel_error_from_kind(ArgumentError{"Could not read ostrel_control instructions"}));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  const auto length = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0));
  json::Result<std::vector<Instruction>> instructions =
      read_instructions(text ? std::string_view(text, length) : std::string_view());
  if (!instructions) return std::unexpected(json_conversion_error(instructions.error()));

  statement.reset();
  QUORVEL_TRY(commit_transaction(std::move(transaction)));
  return std::move(*instructions);
}

}  // namespace ostrel::client
