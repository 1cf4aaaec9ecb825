// The entry point, the connection state and its teardown when the connection closes.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "crud_vtab.hpp"
#include "entry.hpp"
#include "functions.hpp"
#include "ostrel_core/extension.hpp"
#include "schema/schema.hpp"
#include "state.hpp"
#include "sync/bucket_storage.hpp"
#include "sync/iteration_holder.hpp"
#include "test_db.hpp"
#include "test_support/scratch_dir.hpp"
#include "update_hooks.hpp"

namespace ostrel::core {
namespace {

using testing::Db;

// A repeated call answers OK as well, so a caller need not know whether the extension was already
// registered in this process.
TEST(CoreEntry, RegistersOncePerProcess) {
  EXPECT_EQ(register_core_extension(), SQLITE_OK);
  EXPECT_EQ(register_core_extension(), SQLITE_OK);
  Db db;
  EXPECT_EQ(db.scalar("SELECT ostrel_core_version()"), "0.5.2/till");
  EXPECT_NE(api_routines(), nullptr);
}

// The number is major * 1000000 + minor * 1000 + patch, so 3.43.2 is 3043002. The bound includes
// 3044000 itself. The text argument serves the message, which quotes both forms.
TEST(CoreEntry, SqliteVersionBound) {
  EXPECT_TRUE(check_sqlite_version(3044000, "3.44.0").has_value());
  EXPECT_TRUE(check_sqlite_version(3051003, "3.51.3").has_value());
  auto old = check_sqlite_version(3043002, "3.43.2");
  ASSERT_FALSE(old.has_value());
  EXPECT_EQ(old.error().kind(), CoreErrorKind::kSqliteTooOld);
  char* message = nullptr;
  EXPECT_EQ(report_entry_error(&message, old.error()), SQLITE_ABORT);
  EXPECT_STREQ(message,
               "Could not initialize Ostrel: Version 0.5.2 of the Ostrel SQLite extension requires "
               "SQLite version number 3044000 or later, but was loaded against 3.43.2 (3043002)");
  sqlite3_free(message);
}

// SQLite refuses to replace a function while a statement runs; the entry point stops at that
// registration and reports it.
TEST(CoreEntry, RefusedRegistrationFailsTheEntryPoint) {
  Db db;
  sqlite3_stmt* running = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "SELECT ostrel_core_version()", -1, &running, nullptr), SQLITE_OK);
  // The statement must have been stepped to a row and not finished; one that is merely prepared
  // does not make SQLite refuse the replacement.
  ASSERT_EQ(sqlite3_step(running), SQLITE_ROW);
  char* message = nullptr;
  EXPECT_EQ(core_extension_init(db.get(), &message, nullptr), SQLITE_BUSY);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(message, "Could not initialize Ostrel: internal SQLite call returned BUSY");
  sqlite3_free(message);
  // Finalized before the connection is used further, since sqlite3_close would return BUSY with
  // this statement left over.
  sqlite3_finalize(running);
  // The connection keeps its earlier registrations and still closes cleanly.
  EXPECT_EQ(db.scalar("SELECT ostrel_core_version()"), "0.5.2/till");
}

TEST(CoreEntry, EveryRegistrationWithItsFlags) {
  Db db;
  // Argument count, and the flags SQLite lists: deterministic 0x800, direct-only 0x80000,
  // subtype 0x100000.
  struct Expected {
    // An argument count of -1 means any number. Flags are the sum of the listed bits, so 0x100800
    // is subtype plus deterministic.
    const char* name;
    int arguments;
    int flags;
  };
  const Expected functions[] = {
      {"ostrel_core_version", 0, 0},
      {"gen_random_uuid", 0, 0},
      {"uuid", 0, 0},
      {"ostrel_diff", 2, 0x800},
      {"ostrel_remove_duplicate_key_encoding", 1, 0x800},
      {"ostrel_json_merge", -1, 0x800},
      {"ostrel_strip_subtype", 1, 0x100800},
      {"ostrel_drop_view", 1, 0},
      {"ostrel_init", 0, 0},
      {"ostrel_test_migration", 1, 0},
      {"ostrel_clear", 1, 0},
      {"ostrel_trigger_resync", 1, 0},
      {"ostrel_client_id", 0, 0x800},
      {"ostrel_in_sync_operation", 0, 0},
      {"ostrel_control", 2, 0x80000},
      {"ostrel_offline_sync_status", 0, 0x80000},
      {"ostrel_update_hooks", 1, 0x800},
      {"ostrel_replace_schema", 1, 0},
      {"ostrel_create_raw_table_crud_trigger", 3, 0},
  };
  for (const Expected& f : functions) {
    // The mask 0x180800 keeps just the three flags named above, so other bits SQLite sets don't
    // matter. The whole result is compared, so a second registration of a name with another
    // argument count fails as well.
    EXPECT_EQ(db.rows(std::string("SELECT narg, enc, flags & 0x180800 FROM pragma_function_list "
                                  "WHERE name = '") +
                      f.name + "'"),
              (std::vector<std::vector<std::string>>{{std::to_string(f.arguments), "utf8", std::to_string(f.flags)}}))
        << f.name;
  }
  // The loop can't notice a function that is missing from the table. This count does, so a new
  // function has to be added there with its flags.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM pragma_function_list WHERE name LIKE 'ostrel%' OR "
                      "name IN ('uuid', 'gen_random_uuid')"),
            std::to_string(std::size(functions)));
  for (const char* table : {"ostrel_internal_close", "ostrel_crud", "ostrel_crud_"}) {
    EXPECT_EQ(db.scalar(std::string("SELECT count(*) FROM pragma_module_list WHERE name = '") + table + "'"), "1")
        << table;
  }
  // Eponymous only: no CREATE VIRTUAL TABLE.
  EXPECT_EQ(db.scalar("CREATE VIRTUAL TABLE q USING ostrel_crud"), "ERR(1): no such module: ostrel_crud");
}

// Whatever the connection did, sqlite3_close (not _v2) succeeds: the close table finalizes the
// engine's statements and the CRUD tables theirs.
TEST(CoreTeardown, CloseSucceedsAfterEveryKindOfUse) {
  // sqlite3_close returns BUSY while any prepared statement is left, so its result tells whether
  // the teardown found them all.
  Db db;
  db.exec("BEGIN; SELECT ostrel_init(); COMMIT;");
  db.exec("SELECT ostrel_update_hooks('install')");
  db.exec("BEGIN");
  db.exec("INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', '1', 't', '{}')");
  db.exec("INSERT INTO ostrel_crud_(data) VALUES ('{}')");
  // The transaction stays open with the tables' statements prepared.
  EXPECT_EQ(db.close(), SQLITE_OK);
}

// The teardown must not depend on the hooks: here they were never installed, and the CRUD table
// has still prepared and used its statement. The insert also leaves out data.
TEST(CoreTeardown, CloseSucceedsWithoutInstallingHooks) {
  Db db;
  db.exec("BEGIN; SELECT ostrel_init(); INSERT INTO ostrel_crud(op, id, type) VALUES ('PUT', '1', 't'); COMMIT;");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM ot_crud"), "1");
  EXPECT_EQ(db.close(), SQLITE_OK);
}

// A state of the test's own, wired to the connection in place of the extension's, so that the
// test can look inside it.
class CoreOwnState : public ::testing::Test {
 protected:
  // The schema is initialized first, through the extension's own registrations. Registering the
  // same names again then replaces those, and from there on the modules and functions listed here
  // work on state_.
  void SetUp() override {
    state_ = ConnectionState::create();
    db_.exec("BEGIN; SELECT ostrel_init(); COMMIT;");
    ASSERT_EQ(register_internal_close_module(db_.get(), state_), SQLITE_OK);
    ASSERT_EQ(register_crud_module(db_.get(), "ostrel_crud", state_), SQLITE_OK);
    ASSERT_EQ(register_crud_module(db_.get(), "ostrel_crud_", state_), SQLITE_OK);
    ASSERT_EQ(register_update_hooks_function(db_.get(), state_), SQLITE_OK);
    // This reference belongs to the SQL function. SQLite calls release_state when the function is
    // replaced, when the connection closes and also when the registration fails, so the reference
    // must be taken before the call.
    state_->retain();
    ASSERT_EQ(sqlite3_create_function_v2(db_.get(), "ostrel_in_sync_operation", 0, 0, state_, sql_in_sync_operation,
                                         nullptr, nullptr, release_state),
              SQLITE_OK);
  }
  // A test may have closed the connection itself, in which case only the fixture's own reference
  // is left to give back. It is released last, which lets tests inspect state_ after the close.
  void TearDown() override {
    if (db_.get() != nullptr) {
      EXPECT_EQ(db_.close(), SQLITE_OK);
    }
    state_->release();
  }

  Db db_;
  ConnectionState* state_ = nullptr;
};

TEST_F(CoreOwnState, BucketStorageIsBuiltOnceAndReleasedAtClose) {
  auto first = shared_bucket_storage(*state_, db_.get());
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto second = shared_bucket_storage(*state_, db_.get());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_NE((*first)->time_now(), nullptr);
  // A weak pointer does not keep the storage alive. Once first and second are reset, it shows
  // whether the state still owns the storage, and after the close whether anything does.
  const std::weak_ptr<BucketStorage> watch = *first;
  first->reset();
  second->reset();
  EXPECT_FALSE(watch.expired());  // the state keeps it
  state_->iteration_holder.borrow_mut()->reset(new SyncIterationHolder(db_.get(), state_));
  // Closing disconnects the close table, which drops the storage (finalizing its statements) and
  // the sync client.
  EXPECT_EQ(db_.close(), SQLITE_OK);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(*state_->iteration_holder.borrow());
}

// Building the storage needs this table. After the failure the cell must still be empty, or a
// later call would be handed a storage that was never completed.
TEST_F(CoreOwnState, FailedBucketStorageBuildCachesNothing) {
  db_.exec("DROP TABLE ot_stream_subscriptions");
  auto storage = shared_bucket_storage(*state_, db_.get());
  ASSERT_FALSE(storage.has_value());
  EXPECT_EQ(storage.error().display(), "internal SQLite call returned ERROR: no such table: ot_stream_subscriptions");
  EXPECT_FALSE(*state_->bucket_storage.borrow());
}

TEST_F(CoreOwnState, NothingIsCapturedDuringASyncOperation) {
  EXPECT_EQ(db_.scalar("SELECT ostrel_in_sync_operation()"), "0");
  // The flag is set directly on the state. That the SQL function then answers 1 proves that it
  // reads this state and not the extension's.
  state_->in_sync_operation = true;
  EXPECT_EQ(db_.scalar("SELECT ostrel_in_sync_operation()"), "1");
  db_.exec("BEGIN");
  db_.exec("INSERT INTO ostrel_crud(op, id, type, data) VALUES ('PUT', '1', 't', 'not json')");
  db_.exec("INSERT INTO ostrel_crud_(data) VALUES ('{}')");
  db_.exec("COMMIT");
  state_->in_sync_operation = false;
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM ot_crud"), "0");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM ot_updated_rows"), "0");
  EXPECT_EQ(db_.scalar("SELECT count(*) FROM ot_kv"), "1");
  // Each table still took its transaction id.
  EXPECT_EQ(db_.scalar("SELECT next_tx FROM ot_tx"), "3");
}

TEST_F(CoreOwnState, HooksFillTheStateAndCloseRemovesThem) {
  db_.exec("CREATE TABLE t(x)");
  db_.exec("SELECT ostrel_update_hooks('install')");
  EXPECT_TRUE(state_->hooks_installed);
  // The transaction is left open on purpose: a changed table is only pending until the commit,
  // which moves its name to committed_updates and empties the pending set.
  db_.exec("BEGIN; INSERT INTO t VALUES (1);");
  EXPECT_EQ(*state_->pending_updates.borrow(), std::set<std::string>{"t"});
  EXPECT_TRUE(state_->committed_updates.borrow()->empty());
  db_.exec("COMMIT");
  EXPECT_TRUE(state_->pending_updates.borrow()->empty());
  EXPECT_EQ(*state_->committed_updates.borrow(), std::set<std::string>{"t"});
  EXPECT_EQ(db_.close(), SQLITE_OK);
  // Readable after the close because the fixture still holds its reference to the state.
  EXPECT_FALSE(state_->hooks_installed);
}

TEST_F(CoreOwnState, ForeignHookIsABrokenInvariant) {
  db_.exec("SELECT ostrel_update_hooks('install')");
  // The address of this variable is the foreign hook's user pointer. sqlite3_commit_hook returns
  // the pointer it replaces, and one other than the state's own reveals that someone else set a
  // hook in between.
  int other = 0;
  sqlite3_commit_hook(
      db_.get(), [](void*) { return 0; }, &other);
  // The death happens in a child process, so in this process the connection lives on with the
  // foreign hook still in place.
  EXPECT_DEATH(db_.exec("SELECT ostrel_update_hooks('install')"),
               "Previous call to commit hook outside of Ostrel: Expected 0x[0-9a-f]+, installed was "
               "0x[0-9a-f]+");
  // Put ours back (the foreign hook took its place without giving back its reference), so that
  // the connection closes as it should.
  sqlite3_commit_hook(
      db_.get(), [](void*) { return 0; }, state_);
}

// Many readers or one writer may hold the cell at a time. A conflict ends the process instead of
// returning an error, and the message tells whether a writer was in the way of a reader. The inner
// blocks end their borrows; without the first one, the borrow_mut that follows it would die.
TEST(CoreBorrowCell, ConflictingBorrowsStopTheProcess) {
  BorrowCell<int> cell;
  {
    auto a = cell.borrow();
    auto b = cell.borrow();  // readers share
    EXPECT_EQ(*a + *b, 0);
    EXPECT_DEATH(cell.borrow_mut(), "already borrowed");
  }
  {
    auto w = cell.borrow_mut();
    *w = 3;
    EXPECT_DEATH(cell.borrow(), "already mutably borrowed");
    EXPECT_DEATH(cell.borrow_mut(), "already borrowed");
  }
  EXPECT_EQ(*cell.borrow(), 3);
}

// A state without a schema differs from one whose schema has no tables: the first reads as empty,
// the last as present with an empty list. The second set_schema also drops "orders", so nothing is
// merged.
TEST(CoreStoredSchema, ReplacedAsAWhole) {
  ConnectionState* state = ConnectionState::create();
  EXPECT_FALSE(*stored_schema(*state));
  Schema schema;
  Table orders;
  orders.name = "orders";
  schema.tables.push_back(std::move(orders));
  set_schema(*state, std::move(schema));
  ASSERT_TRUE(*stored_schema(*state));
  EXPECT_EQ((*stored_schema(*state))->tables.at(0).name, "orders");
  set_schema(*state, Schema{});
  EXPECT_TRUE((*stored_schema(*state))->tables.empty());
  state->release();
}

TEST(CoreClientId, SameOnEveryConnectionOfADatabase) {
  const test_support::ScratchDir dir("ostrel-client-id");
  const auto path = dir / "till.db";
  {
    Db first(path.string());
    first.exec("BEGIN; SELECT ostrel_init(); COMMIT;");
    // The second connection never calls ostrel_init. It has to find the id that the first one
    // stored in the file, not make up its own.
    Db second(path.string());
    const std::string id = first.scalar("SELECT ostrel_client_id()");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(second.scalar("SELECT ostrel_client_id()"), id);
    EXPECT_EQ(second.scalar("SELECT value FROM ot_kv WHERE key = 'client_id'"), id);
  }
}

}  // namespace
}  // namespace ostrel::core
