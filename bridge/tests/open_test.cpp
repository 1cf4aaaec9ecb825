// Opening a database for the page: one entry per name, its connections and their settings, and what
// a failed opening leaves behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bridge_fixture.hpp"
#include "db/state.hpp"
#include "open.hpp"
#include "ostrel/database.hpp"
#include "runtime/runtime.hpp"

namespace bridge::internal {
namespace {

namespace client = ostrel::client;
using testing::kOrdersSchema;

// Opens databases by name and examines the entry, its pool and, through raw SQLite calls on leased
// connections, their settings. Openings of one name share an entry while someone holds it; after
// the last reference goes, the next opening makes a new one with a new key. Opening checks the
// name and makes the connections, but the schema is read only at initialisation, which the first
// lease brings about. Tests that expect success mostly use opened, which also registers the
// database with the fixture; refusals go through open.
class OpenTest : public testing::BridgeTest {
 protected:
  client::Result<std::shared_ptr<DatabaseEntry>> open(const std::string& name, std::string schema = kOrdersSchema) {
    return open_bridge_database(databases_, app(), name, std::move(schema), folder_.path());
  }

  std::shared_ptr<DatabaseEntry> opened(const std::string& name, std::string schema = kOrdersSchema) {
    auto entry = open(name, std::move(schema));
    EXPECT_TRUE(entry) << entry.error().display();
    if (entry) track((*entry)->database);
    return entry ? *entry : nullptr;
  }

  static const std::shared_ptr<client::ConnectionPool>& pool(const DatabaseEntry& entry) {
    return entry.database.state()->environment.pool;
  }

  // Returns the first column of the first row, or an empty text when there is no row. The text
  // belongs to the statement, so it is copied into the string before the statement is finalised.
  static std::string pragma(sqlite3* db, const std::string& name) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &stmt, nullptr), SQLITE_OK);
    std::string value =
        sqlite3_step(stmt) == SQLITE_ROW ? reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)) : "";
    sqlite3_finalize(stmt);
    return value;
  }

  // The lease moves to the caller, and the connection stays out for as long as the caller keeps
  // it.
  static client::ConnectionLease lease(const DatabaseEntry& entry, bool write) {
    auto taken = runtime::block_on(client::acquire_connection(entry.database, write));
    EXPECT_TRUE(taken) << taken.error().display();
    return std::move(*taken);
  }

  OpenDatabases databases_;
};

TEST_F(OpenTest, OneNameOneEntryWhateverTheSecondSchema) {
  auto first = opened(file("till.db"));
  // This text is not a schema at all. The opening succeeds because the name is already held and
  // its entry is returned as it is.
  auto second = opened(file("till.db"), "this schema is never read");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first, second);
  EXPECT_EQ(second->event_key, 0);
  // A different spelling of the same file is another name: its own entry, pool and key.
  auto respelt = opened((folder_ / "." / "till.db").string());
  ASSERT_TRUE(respelt);
  EXPECT_NE(respelt, first);
  EXPECT_NE(pool(*respelt), pool(*first));
  EXPECT_EQ(respelt->event_key, 1);
  // The second schema was never read: the database has the first one's `orders`.
  client::ConnectionLease writer = lease(*first, true);
  // The insert can only succeed if the orders table exists, so it shows which of the two schemas
  // was applied.
  EXPECT_EQ(
      sqlite3_exec(writer.connection(), "INSERT INTO orders (id, total) VALUES ('a', 1)", nullptr, nullptr, nullptr),
      SQLITE_OK)
      << sqlite3_errmsg(writer.connection());
}

TEST_F(OpenTest, RefusedNamesAndMissingFoldersOpenNothing) {
  struct Case {
    std::string name;
    std::string error;
  };
  // This name passes the check on names, as it lies inside the folder, but its parent folder does
  // not exist. The failure therefore comes from SQLite, with its own message.
  const std::string missing = file("missing/till.db");
  const Case cases[] = {
      {missing, "SQLite: Could not open database " + missing + " failed with CANTOPEN"},
      {"till.db", "invalid argument: database name must be \":memory:\" or a file in the application data folder"},
      {":MEMORY:", "invalid argument: database name must be \":memory:\" or a file in the application data folder"},
      {(folder_.path().parent_path() / "elsewhere.db").string(),
       "invalid argument: database name must be \":memory:\" or a file in the application data folder"},
  };
  for (const Case& c : cases) {
    auto refused = open(c.name);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error().display(), c.error);
  }
  // Neither a refused name nor a failed opening may create a folder or a file on disk.
  EXPECT_FALSE(std::filesystem::exists(folder_ / "missing"));
  EXPECT_FALSE(std::filesystem::exists(folder_ / "till.db"));
  EXPECT_FALSE(std::filesystem::exists(folder_.path().parent_path() / "elsewhere.db"));
  // No failure took an event key or left an entry behind.
  auto later = opened(file("till.db"));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->event_key, 0);
}

TEST_F(OpenTest, ReopeningAfterTheLastReferenceGivesANewEntryAndKey) {
  auto first = opened(file("till.db"));
  ASSERT_TRUE(first);
  // Watches the entry without keeping it alive. That it expires on reset shows that the list of
  // open databases holds no owning reference.
  std::weak_ptr<DatabaseEntry> gone = first;
  first.reset();
  EXPECT_TRUE(gone.expired());
  auto again = opened(file("till.db"));
  ASSERT_TRUE(again);
  // Keys are not used again: the first entry took 0, its successor under the same name gets 1 and
  // the memory database gets 2.
  EXPECT_EQ(again->event_key, 1);
  auto memory = opened(":memory:");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->event_key, 2);
}

TEST_F(OpenTest, TheEngineRefusesABadSchemaAtTheFirstLeaseNotAtOpening) {
  struct Case {
    const char* schema;
    bool initialises;
  };
  // Each case gets a file of its own, so no tables made under an earlier schema can affect the
  // result.
  int n = 0;
  for (const Case& c :
       {Case{kOrdersSchema, true}, Case{R"({"tables":[{"name":7}]})", false}, Case{"not json", false}}) {
    auto entry = opened(file("till" + std::to_string(n++) + ".db"), c.schema);
    ASSERT_TRUE(entry) << c.schema;
    auto initialised = runtime::block_on(client::ensure_initialized(entry->database));
    EXPECT_EQ(initialised.has_value(), c.initialises) << c.schema;
    // Asking again after the failed initialisation must fail too: no connection is handed out on a
    // database that never got its tables.
    auto leased = runtime::block_on(client::acquire_connection(entry->database, true));
    EXPECT_EQ(leased.has_value(), c.initialises) << c.schema;
  }
}

TEST_F(OpenTest, TheWriterAndFiveReadersOfAFileHaveTheirSettings) {
  auto entry = opened(file("till.db"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(pool(*entry)->free_reader_count(), 5u);
  {
    client::ConnectionLease writer = lease(*entry, true);
    ASSERT_TRUE(writer.holds_writer());
    struct Setting {
      const char* pragma;
      const char* value;
    };
    // The size limit is 6 x 1024 x 1024 = 6291456 bytes. A negative cache size is counted in KiB,
    // so -51200 means 50 MiB. The busy time-out is in milliseconds, here 30 seconds.
    for (const Setting& s :
         {Setting{"journal_mode", "wal"}, Setting{"journal_size_limit", "6291456"}, Setting{"busy_timeout", "30000"},
          Setting{"cache_size", "-51200"}, Setting{"query_only", "0"}}) {
      EXPECT_EQ(pragma(writer.connection(), s.pragma), s.value) << s.pragma;
    }
  }
  // The leases are kept in the vector so that all five are out together. Returning each one first
  // could hand out the same connection five times.
  std::vector<client::ConnectionLease> readers;
  for (int i = 0; i < 5; ++i) readers.push_back(lease(*entry, false));
  EXPECT_EQ(pool(*entry)->free_reader_count(), 0u);
  for (const client::ConnectionLease& reader : readers) {
    EXPECT_FALSE(reader.holds_writer());
    // Readers are barred from writing twice over: by this setting and by having the main database
    // opened read-only, as the last check shows. Their busy time-out of zero means they do not
    // wait on a lock.
    EXPECT_EQ(pragma(reader.connection(), "query_only"), "1");
    EXPECT_EQ(pragma(reader.connection(), "busy_timeout"), "0");
    EXPECT_EQ(sqlite3_db_readonly(reader.connection(), "main"), 1);
  }
}

TEST_F(OpenTest, TheMemoryDatabaseIsOneConnectionWithExtendedCodesAndABusyTimeOut) {
  auto entry = opened(":memory:");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(pool(*entry)->has_readers());
  client::ConnectionLease only = lease(*entry, false);
  EXPECT_TRUE(only.holds_writer()) << "a read lease is served by the one connection";
  EXPECT_EQ(pragma(only.connection(), "busy_timeout"), "5000");
  ASSERT_EQ(
      sqlite3_exec(only.connection(), "CREATE TABLE t (x UNIQUE); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr),
      SQLITE_OK);
  EXPECT_NE(sqlite3_exec(only.connection(), "INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr), SQLITE_OK);
  // The plain code would be SQLITE_CONSTRAINT, 19. Getting the more exact one, 2067, shows that
  // extended result codes are switched on for this connection.
  EXPECT_EQ(sqlite3_errcode(only.connection()), SQLITE_CONSTRAINT_UNIQUE);
}

// The page closes its last handle and opens the same file again at once: the new writer's first
// PRAGMA meets the old pool's connections closing on a runtime thread, which lock the file.
TEST_F(OpenTest, ReopeningWhileThePreviousPoolClosesSucceeds) {
  // Whether the old pool is still closing when the file is opened again is a matter of timing, so
  // many rounds are run to meet that moment.
  for (int round = 0; round < 100; ++round) {
    auto entry = open(file("till.db"));
    ASSERT_TRUE(entry) << "round " << round << ": " << entry.error().display();
    track((*entry)->database);
    {
      // The inner block gives the writer back before the entry goes at the end of the round, which
      // is what starts the closing that the next round runs into.
      auto writer = runtime::block_on(client::acquire_connection((*entry)->database, true));
      ASSERT_TRUE(writer) << writer.error().display();
      // The file keeps its rows from round to round, so the id is random to avoid a clash. The
      // write also leaves content in the write-ahead log for the closing connections to deal with.
      ASSERT_EQ(sqlite3_exec(writer->connection(), "INSERT INTO orders (id, total) VALUES (hex(randomblob(8)), 1)",
                             nullptr, nullptr, nullptr),
                SQLITE_OK);
    }
  }
}

}  // namespace
}  // namespace bridge::internal
