#include "crud_vtab.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/try.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "sqlite_util.hpp"

namespace ostrel::core {
namespace {

constexpr const char* kColumnFormName = "ostrel_crud";
constexpr const char* kColumnFormSchema =
    "CREATE TABLE ostrel_crud(op TEXT, id TEXT, type TEXT, data TEXT, old_values TEXT, metadata "
    "TEXT, options INT HIDDEN);";
constexpr const char* kDataFormSchema = "CREATE TABLE ostrel_crud_(data TEXT, options INT HIDDEN);";

constexpr const char* kNextTransaction = "UPDATE ot_tx SET next_tx = next_tx + 1 WHERE id = 1 RETURNING next_tx";
constexpr const char* kInsertColumnForm = "INSERT INTO ot_crud(tx_id, data) VALUES (?, ?)";
constexpr const char* kMarkRowUpdated = "INSERT OR IGNORE INTO ot_updated_rows(row_type, row_id) VALUES(?, ?)";
// An empty PATCH of a table that ignores empty updates is skipped by the statement itself.
constexpr const char* kInsertDataForm =
    "WITH insertion (tx_id, data) AS (VALUES (?1, ?2))\n"
    "INSERT INTO ot_crud(tx_id, data)\n"
    "SELECT * FROM insertion WHERE (NOT (?3 & 16)) OR data->>'op' != 'PATCH' OR data->'data' != "
    "'{}';\n    ";
// The first queued change of a transaction makes the sync engine wait for its upload before it
// applies any downloaded checkpoint.
constexpr const char* kResetCheckpointKeys =
    "INSERT OR REPLACE INTO ot_kv(key, value) VALUES('target_checkpoint_request_id', "
    "9223372036854775807);\n"
    "DELETE FROM ot_kv WHERE key IN ('last_seen_checkpoint_request_id', "
    "'last_applied_checkpoint_request_id')";

constexpr std::int64_t kIgnoreEmptyUpdate = 16;

struct Transaction {
  std::int64_t id = 0;
  bool keys_reset = false;
};

struct CrudTable {
  sqlite3_vtab base;  // first: SQLite hands back a pointer to it
  sqlite3* db;
  bool column_form;
  ConnectionState* state;  // one reference
  std::optional<Transaction> tx;
  // Prepared on first use and kept with the table, not with the transaction: when one of them
  // fails to step (out of memory, an I/O error), SQLite may roll the whole transaction back, and
  // so call xRollback, from inside that step, where finalizing the statement would free it under
  // SQLite's feet.
  Statement insert;
  Statement mark;  // column form only
};

CrudTable& table_of(sqlite3_vtab* vtab) { return *reinterpret_cast<CrudTable*>(vtab); }

std::string_view value_text(sqlite3_value* v) {
  const unsigned char* text = sqlite3_value_text(v);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_value_bytes(v))};
}

// The value when it is of type TEXT; any other type counts as absent.
std::optional<std::string_view> text_only(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::nullopt;
  return value_text(v);
}

CoreResult<void> require_one_json_value(std::string_view text) {
  json::Reader reader(text);
  auto read = reader.skip();
  if (read) read = reader.finish();
  if (!read) return fail(error_invalid_argument_json(read.error()));
  return {};
}

CoreResult<void> prepare_once(sqlite3* db, Statement& slot, const char* sql) {
  if (slot) return {};
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(prepare(db, sql, SQLITE_PREPARE_PERSISTENT)));
  slot = std::move(stmt);
  return {};
}

CoreResult<void> begin_transaction(CrudTable& table) {
  std::int64_t next = 0;
  {
    QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(prepare(table.db, kNextTransaction)));
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) return fail(CoreError::internal(ErrorCause::unspecified()));
    if (rc != SQLITE_ROW) return fail(error_from_result_code(rc));
    next = sqlite3_column_int64(stmt.get(), 0);
  }
  table.tx.emplace();
  table.tx->id = next - 1;
  return {};
}

// mark_row_updated: the table's statement that marks a changed row for re-evaluation.
CoreResult<Statement*> mark_row_updated(CrudTable& table) {
  QUORVEL_TRY(prepare_once(table.db, table.mark, kMarkRowUpdated));
  return &table.mark;
}

CoreResult<void> insert_column_form(CrudTable& table, sqlite3_value** argv) {
  const std::string_view op = value_text(argv[2]);
  const std::string_view id = value_text(argv[3]);
  const std::string_view type = value_text(argv[4]);
  const std::optional<std::string_view> data = text_only(argv[5]);
  const std::optional<std::string_view> old = text_only(argv[6]);
  const std::optional<std::string_view> metadata = text_only(argv[7]);
  const std::int64_t options = sqlite3_value_int64(argv[8]);

  if ((options & kIgnoreEmptyUpdate) != 0 && op == "PATCH" && data == "{}") return {};

  // data and old are copied into the entry unparsed; a text that is not one JSON value would
  // make the entry itself malformed (or give it members of the caller's choosing).
  if (data) {
    QUORVEL_TRY(require_one_json_value(*data));
  }
  if (old) {
    QUORVEL_TRY(require_one_json_value(*old));
  }

  json::Writer w;
  w.begin_object();
  w.key("op").string(op);
  w.key("id").string(id);
  w.key("type").string(type);
  if (data) w.key("data").raw(*data);
  if (old) w.key("old").raw(*old);
  if (metadata) w.key("metadata").string(*metadata);
  w.end_object();

  Transaction& tx = *table.tx;
  QUORVEL_TRY(prepare_once(table.db, table.insert, kInsertColumnForm));
  sqlite3_bind_int64(table.insert.get(), 1, tx.id);
  bind_text(table.insert.get(), 2, w.str());
  QUORVEL_TRY(run_to_end(table.insert.get()));

  QUORVEL_TRY_ASSIGN(auto mark, mark_row_updated(table));
  bind_text(mark->get(), 1, type);
  bind_text(mark->get(), 2, id);
  QUORVEL_TRY(run_to_end(mark->get()));

  if (!tx.keys_reset) {
    QUORVEL_TRY(check_rc(exec_batch(table.db, kResetCheckpointKeys)));
    tx.keys_reset = true;
  }
  return {};
}

CoreResult<void> insert_data_form(CrudTable& table, sqlite3_value** argv) {
  QUORVEL_TRY(prepare_once(table.db, table.insert, kInsertDataForm));
  sqlite3_stmt* stmt = table.insert.get();
  sqlite3_bind_int64(stmt, 1, table.tx->id);
  if (sqlite3_value_type(argv[2]) == SQLITE_NULL) {
    sqlite3_bind_null(stmt, 2);
  } else {
    bind_text(stmt, 2, value_text(argv[2]));
  }
  sqlite3_bind_int64(stmt, 3, sqlite3_value_int64(argv[3]));
  return run_to_end(stmt);
}

CoreResult<void> insert(CrudTable& table, sqlite3_value** argv) {
  if (!table.tx) return fail(error_invalid_state("Not in tx"));
  if (table.state->in_sync_operation) return {};
  return table.column_form ? insert_column_form(table, argv) : insert_data_form(table, argv);
}

// --- Callbacks --------------------------------------------------------------------------------

int crud_vtab_connect(sqlite3* db, void* aux, int argc, const char* const* argv, sqlite3_vtab** out, char** /*error*/) {
  const bool column_form = argc > 2 && std::string_view(argv[2]) == kColumnFormName;
  const int rc = sqlite3_declare_vtab(db, column_form ? kColumnFormSchema : kDataFormSchema);
  if (rc != SQLITE_OK) return rc;
  auto* table = new CrudTable{};
  table->db = db;
  table->column_form = column_form;
  table->state = static_cast<ConnectionState*>(aux);
  table->state->retain();
  *out = &table->base;
  return SQLITE_OK;
}

int crud_vtab_disconnect(sqlite3_vtab* vtab) {
  CrudTable* table = &table_of(vtab);
  table->tx.reset();
  table->state->release();
  sqlite3_free(table->base.zErrMsg);
  delete table;
  return SQLITE_OK;
}

int crud_vtab_begin(sqlite3_vtab* vtab) { return report_vtab_error(vtab, begin_transaction(table_of(vtab))); }

int crud_vtab_end(sqlite3_vtab* vtab) {
  table_of(vtab).tx.reset();
  return SQLITE_OK;
}

int crud_vtab_update(sqlite3_vtab* vtab, int argc, sqlite3_value** argv, sqlite3_int64* /*rowid*/) {
  // Only inserts: argc > 1 with no old rowid.
  if (argc <= 1 || sqlite3_value_type(argv[0]) != SQLITE_NULL) return SQLITE_MISUSE;
  CrudTable& table = table_of(vtab);
  const int expected = table.column_form ? 2 + 7 : 2 + 2;
  if (argc != expected) return SQLITE_MISUSE;
  return report_vtab_error(vtab, insert(table, argv));
}

// Reads are refused at the cursor, so that a SELECT, UPDATE or DELETE fails with SQLITE_MISUSE
// when it runs (a failing best-index would turn into a plain SQLITE_ERROR at prepare time).
int crud_best_index(sqlite3_vtab* /*vtab*/, sqlite3_index_info* /*info*/) { return SQLITE_OK; }
int crud_open(sqlite3_vtab* /*vtab*/, sqlite3_vtab_cursor** /*out*/) { return SQLITE_MISUSE; }
int crud_close(sqlite3_vtab_cursor* /*cursor*/) { return SQLITE_MISUSE; }
int crud_filter(sqlite3_vtab_cursor* /*cursor*/, int /*idx*/, const char* /*idx_str*/, int /*argc*/,
                sqlite3_value** /*argv*/) {
  return SQLITE_MISUSE;
}
int crud_next(sqlite3_vtab_cursor* /*cursor*/) { return SQLITE_MISUSE; }
int crud_eof(sqlite3_vtab_cursor* /*cursor*/) { return 1; }
int crud_column(sqlite3_vtab_cursor* /*cursor*/, sqlite3_context* /*ctx*/, int /*i*/) { return SQLITE_MISUSE; }
int crud_rowid(sqlite3_vtab_cursor* /*cursor*/, sqlite3_int64* /*rowid*/) { return SQLITE_MISUSE; }

const sqlite3_module kCrudModule = {
    /* iVersion */ 0,
    /* xCreate */ nullptr,
    /* xConnect */ crud_vtab_connect,
    /* xBestIndex */ crud_best_index,
    /* xDisconnect */ crud_vtab_disconnect,
    /* xDestroy */ nullptr,
    /* xOpen */ crud_open,
    /* xClose */ crud_close,
    /* xFilter */ crud_filter,
    /* xNext */ crud_next,
    /* xEof */ crud_eof,
    /* xColumn */ crud_column,
    /* xRowid */ crud_rowid,
    /* xUpdate */ crud_vtab_update,
    /* xBegin */ crud_vtab_begin,
    /* xSync */ nullptr,
    /* xCommit */ crud_vtab_end,
    /* xRollback */ crud_vtab_end,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
    /* xIntegrity */ nullptr,
};

}  // namespace

int register_crud_module(sqlite3* db, const char* name, ConnectionState* state) {
  state->retain();
  return sqlite3_create_module_v2(db, name, &kCrudModule, state, release_state);
}

}  // namespace ostrel::core
