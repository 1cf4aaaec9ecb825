/*
 * Gathers the names of tables changed by committed transactions and hands them to SQL as a JSON
 * array. The update hook puts a name into pending_updates, the commit hook moves it to
 * committed_updates, the rollback hook drops it, and 'get' empties the committed set. Nothing is
 * collected until 'install' has run; it also connects the close table, whose disconnection later
 * drops the engine state and removes the hooks while the connection closes. ConnectionState is
 * reference-counted: each installed hook, the SQL function's context, the module and the connected
 * table hold one reference apiece.
 */
#include "update_hooks.hpp"

#include <cstdio>
#include <string>
#include <string_view>

#include "base/fatal.hpp"
#include "functions.hpp"
#include "json/messages.hpp"
#include "sqlite_util.hpp"
#include "sync/iteration_holder.hpp"
#include "text.hpp"

namespace ostrel::core {
namespace {

void on_table_update(void* arg, int /*op*/, const char* /*db_name*/, const char* table, sqlite3_int64 /*rowid*/) {
  std::string_view name(table);
  // The names end up in JSON text, so one that is not UTF-8 is dropped here.
  if (!is_valid_utf8(name)) return;
  auto& state = *static_cast<ConnectionState*>(arg);
  state.pending_updates.borrow_mut()->emplace(name);
}

// Returning 0 lets the commit go ahead; any other value would make SQLite roll it back.
int on_commit(void* arg) {
  auto& state = *static_cast<ConnectionState*>(arg);
  auto pending = state.pending_updates.borrow_mut();
  // merge leaves behind the names its target already has: pending {a, b} into committed {b} gives
  // {a, b} and leaves b in pending, hence the clear.
  state.committed_updates.borrow_mut()->merge(*pending);
  pending->clear();
  return 0;
}

void on_rollback(void* arg) {
  auto& state = *static_cast<ConnectionState*>(arg);
  state.pending_updates.borrow_mut()->clear();
}

// A hook was replaced and `previous` is the argument of the one that was there. Ours (or none) is
// released; anyone else's means another component hooked the connection behind our back.
void check_replaced_hook(std::string_view kind, ConnectionState& state, void* previous) {
  if (previous == nullptr) return;
  if (previous != &state) {
    char addresses[64];
    std::snprintf(addresses, sizeof addresses, "%p, installed was %p", static_cast<void*>(&state), previous);
    base::fatal("Previous call to " + std::string(kind) + " hook outside of Ostrel: Expected " + addresses);
  }
  state.release();
}

// Each hook's reference is taken before SQLite gets the pointer. On a second 'install' SQLite
// returns the old pointer, so three retains meet three releases and the count stays at one per
// hook.
void install_hooks(sqlite3* db, ConnectionState& state) {
  state.retain();
  check_replaced_hook("update", state, sqlite3_update_hook(db, on_table_update, &state));
  state.retain();
  check_replaced_hook("commit", state, sqlite3_commit_hook(db, on_commit, &state));
  state.retain();
  check_replaced_hook("rollback", state, sqlite3_rollback_hook(db, on_rollback, &state));
  state.hooks_installed = true;
}

struct UpdateHooksContext {
  ConnectionState* state;  // one reference
  sqlite3* db;
};

// SQLite calls this when the function is removed or its registration fails. The hooks go first,
// because removing them reads the state that this context's reference keeps alive.
void destroy_update_hooks_context(void* p) {
  auto* context = static_cast<UpdateHooksContext*>(p);
  uninstall_update_hooks(context->db, *context->state);
  context->state->release();
  delete context;
}

void update_hooks_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  auto* context = static_cast<UpdateHooksContext*>(sqlite3_user_data(ctx));
  const unsigned char* op_text = sqlite3_value_text(argv[0]);
  // The length is asked for after the text, so it counts the bytes of the UTF-8 form. SQL NULL
  // gives no text and ends in the error at the bottom.
  const std::string_view op = op_text ? std::string_view(reinterpret_cast<const char*>(op_text),
                                                         static_cast<std::size_t>(sqlite3_value_bytes(argv[0])))
                                      : std::string_view();
  if (op_text != nullptr && op == "install") {
    // Connecting the close table makes its disconnection run when the connection closes.
    sqlite3* db = context->db;
    auto probe = prepare(db, "SELECT 1 FROM ostrel_internal_close;");
    int rc = probe ? sqlite3_step(probe->get()) : probe.error();
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      sqlite3_result_error(ctx, sqlite3_errstr(rc), -1);
      // Set after the message, since sqlite3_result_error resets the code to SQLITE_ERROR.
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    install_hooks(db, *context->state);
    sqlite3_result_null(ctx);
    return;
  }
  if (op_text != nullptr && op == "get") {
    std::set<std::string> committed;
    // Taking the set and emptying it are one step, so a second 'get' with no commit between
    // returns []. Names come out once each, in sorted order.
    committed.swap(*context->state->committed_updates.borrow_mut());
    std::string out = "[";
    bool first = true;
    for (const std::string& name : committed) {
      if (!first) out += ',';
      first = false;
      json::append_quoted(out, name);
    }
    out += ']';
    sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    sqlite3_result_subtype(ctx, kJsonSubtype);
    return;
  }
  sqlite3_result_error(ctx, "Unknown operation", -1);
  sqlite3_result_error_code(ctx, SQLITE_MISUSE);
}

// --- The close table ------------------------------------------------------------------------

struct CloseTable {
  sqlite3_vtab base;  // first: SQLite hands back a pointer to it
  sqlite3* db;
  ConnectionState* state;  // one reference
};

int close_connect(sqlite3* db, void* aux, int /*argc*/, const char* const* /*argv*/, sqlite3_vtab** out,
                  char** /*error*/) {
  // Declared before anything is allocated, so a failure has nothing to free.
  const int rc = sqlite3_declare_vtab(db, "CREATE TABLE ostrel_internal_close(_ TEXT);");
  if (rc != SQLITE_OK) return rc;
  auto* table = new CloseTable{};
  table->db = db;
  table->state = static_cast<ConnectionState*>(aux);
  table->state->retain();
  *out = &table->base;
  return SQLITE_OK;
}

// Runs while the connection closes. The engine's prepared statements must be finalized now, or
// SQLite refuses to close the connection.
int close_disconnect(sqlite3_vtab* vtab) {
  auto* table = reinterpret_cast<CloseTable*>(vtab);
  ConnectionState& state = *table->state;
  {
    std::unique_ptr<SyncIterationHolder> holder;
    // The borrow ends with this statement, so the holder is destroyed at the closing brace with
    // the cell free again.
    holder.swap(*state.iteration_holder.borrow_mut());
  }
  {
    std::shared_ptr<BucketStorage> storage;
    storage.swap(*state.bucket_storage.borrow_mut());
  }
  uninstall_update_hooks(table->db, state);
  state.release();
  sqlite3_free(table->base.zErrMsg);
  delete table;
  return SQLITE_OK;
}

int close_best_index(sqlite3_vtab* /*vtab*/, sqlite3_index_info* /*info*/) { return SQLITE_OK; }

int close_open(sqlite3_vtab* /*vtab*/, sqlite3_vtab_cursor** out) {
  *out = new sqlite3_vtab_cursor{};
  return SQLITE_OK;
}

int close_close(sqlite3_vtab_cursor* cursor) {
  delete cursor;
  return SQLITE_OK;
}

int close_filter(sqlite3_vtab_cursor* /*cursor*/, int /*idx*/, const char* /*idx_str*/, int /*argc*/,
                 sqlite3_value** /*argv*/) {
  return SQLITE_OK;
}

// close_eof reports the end at once, so a scan has no row to step from or read.
int close_next(sqlite3_vtab_cursor* /*cursor*/) { return SQLITE_MISUSE; }
int close_eof(sqlite3_vtab_cursor* /*cursor*/) { return 1; }
int close_column(sqlite3_vtab_cursor* /*cursor*/, sqlite3_context* /*ctx*/, int /*i*/) { return SQLITE_MISUSE; }
int close_rowid(sqlite3_vtab_cursor* /*cursor*/, sqlite3_int64* /*rowid*/) { return SQLITE_MISUSE; }
int close_update(sqlite3_vtab* /*vtab*/, int /*argc*/, sqlite3_value** /*argv*/, sqlite3_int64* /*rowid*/) {
  return SQLITE_MISUSE;
}

// A null xCreate makes the table eponymous-only: a query can name it without CREATE VIRTUAL TABLE,
// and preparing one connects it.
const sqlite3_module kCloseModule = {
    /* iVersion */ 0,
    /* xCreate */ nullptr,
    /* xConnect */ close_connect,
    /* xBestIndex */ close_best_index,
    /* xDisconnect */ close_disconnect,
    /* xDestroy */ nullptr,
    /* xOpen */ close_open,
    /* xClose */ close_close,
    /* xFilter */ close_filter,
    /* xNext */ close_next,
    /* xEof */ close_eof,
    /* xColumn */ close_column,
    /* xRowid */ close_rowid,
    /* xUpdate */ close_update,
    /* xBegin */ nullptr,
    /* xSync */ nullptr,
    /* xCommit */ nullptr,
    /* xRollback */ nullptr,
    /* xFindFunction */ nullptr,
    /* xRename */ nullptr,
    /* xSavepoint */ nullptr,
    /* xRelease */ nullptr,
    /* xRollbackTo */ nullptr,
    /* xShadowName */ nullptr,
    /* xIntegrity */ nullptr,
};

}  // namespace

// The caller must hold a reference of its own, since up to three are released here.
void uninstall_update_hooks(sqlite3* db, ConnectionState& state) {
  if (!state.hooks_installed) return;
  state.hooks_installed = false;
  check_replaced_hook("update", state, sqlite3_update_hook(db, nullptr, nullptr));
  check_replaced_hook("commit", state, sqlite3_commit_hook(db, nullptr, nullptr));
  check_replaced_hook("rollback", state, sqlite3_rollback_hook(db, nullptr, nullptr));
}

// SQLite owns the context from here on and calls its destructor even when registration fails, so
// the error path needs no cleanup.
int register_update_hooks_function(sqlite3* db, ConnectionState* state) {
  state->retain();
  auto* context = new UpdateHooksContext{state, db};
  return sqlite3_create_function_v2(db, "ostrel_update_hooks", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_RESULT_SUBTYPE, context,
                                    update_hooks_function, nullptr, nullptr, destroy_update_hooks_context);
}

int register_internal_close_module(sqlite3* db, ConnectionState* state) {
  state->retain();
  return sqlite3_create_module_v2(db, "ostrel_internal_close", &kCloseModule, state, release_state);
}

}  // namespace ostrel::core
