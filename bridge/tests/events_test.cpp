// Event forwarding: each open database's changed tables and sync status reach the page under its
// own key, coalesced before they cross to the main thread, and stop when the entry goes.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge_fixture.hpp"
#include "db/state.hpp"
#include "open.hpp"
#include "ostrel/database.hpp"
#include "ostrel/status.hpp"
#include "runtime/runtime.hpp"
#include "test_support/eventually.hpp"

namespace bridge::internal {
namespace {

namespace client = ostrel::client;
using Names = std::vector<std::string>;
using testing::Delivery;
using testing::table_names;

// Opens databases through the bridge, changes them through the sync client and compares the events
// that reach the page. Listening starts in SetUp, before any database is open, so the first status
// events are recorded too. Most tests of table events call prepare first, which initialises the
// database and then empties the record. That an event did not come cannot be waited for, so tests
// write to a marker table afterwards and compare the whole list once the marker's event has
// arrived, or pause and look for an empty record.
class EventsTest : public testing::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    listen_to_keys(4);
  }

  // A failure is reported but does not stop the test, and the result is then null, so callers
  // assert on it before use.
  std::shared_ptr<DatabaseEntry> opened(const std::string& name) {
    auto entry = open_bridge_database(databases_, app(), name, testing::kOrdersSchema, folder_.path());
    EXPECT_TRUE(entry) << entry.error().display();
    if (entry) track((*entry)->database);
    return entry ? *entry : nullptr;
  }

  // One write lease running `sql` (nothing when empty), released before this returns.
  static void write(const client::SyncDatabase& database, const std::string& sql) {
    auto lease = runtime::block_on(client::acquire_connection(database, true));
    // A fatal check here ends only this helper and marks the test as failed; the calling test goes
    // on to its next line.
    ASSERT_TRUE(lease) << lease.error().display();
    if (!sql.empty()) {
      ASSERT_EQ(sqlite3_exec(lease->connection(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
          << sqlite3_errmsg(lease->connection());
    }
  }

  // Initialises the database, makes the tables the tests write, and lets every event so far pass.
  void prepare(const client::SyncDatabase& database) {
    write(database, "CREATE TABLE notes (x); CREATE TABLE marker (x); CREATE TABLE warmup (x)");
    // This row gives an event that can be waited for. Once it has arrived the record is cleared,
    // so later lists hold only what the test itself wrote.
    write(database, "INSERT INTO warmup VALUES (1)");
    ASSERT_TRUE(deliver_until([&] { return seen("warmup"); }));
    deliveries_.clear();
  }

  // The prefix matches the table events of all keys, so a test that cares which database sent one
  // has to look at the full event name as well.
  bool seen(const std::string& table) const {
    for (const Delivery& d : delivered("table-updates:")) {
      for (const std::string& name : table_names(d)) {
        if (name == table) return true;
      }
    }
    return false;
  }

  // Keeps one inner list per event, so merging stays visible: two events for notes give {{notes},
  // {notes}}, a single one gives {{notes}}.
  std::vector<Names> table_events(const std::string& event) const {
    std::vector<Names> out;
    for (const Delivery& d : delivered(event)) out.push_back(table_names(d));
    return out;
  }

  // Writes the current status with the client's own JSON writer, so a payload can be compared with
  // it as text.
  static std::string status_json(const client::SyncDatabase& database) {
    std::string out;
    client::write_sync_status_json(*client::current_sync_status(database), out);
    return out;
  }

  // Gives direct access to the status, so that tests can change it without any sync running.
  static client::SyncStatusStore& store(const client::SyncDatabase& database) { return database.state()->status; }

  OpenDatabases databases_;
};

TEST_F(EventsTest, EachDatabaseEmitsUnderItsOwnKey) {
  auto first = opened(file("first.db"));
  auto second = opened(file("second.db"));
  auto again = opened(file("second.db"));
  ASSERT_TRUE(first && second && again);
  // Keys count up from zero in the order of opening. The repeated opening of second.db shares the
  // entry with key 1, so key 2 is never used.
  ASSERT_EQ(second->event_key, 1);
  // Both first status events have to arrive before prepare clears the record.
  ASSERT_TRUE(deliver_until([&] { return delivered("sync-status:").size() >= 2; }));
  prepare(second->database);
  write(second->database, "INSERT INTO notes VALUES (1)");
  ASSERT_TRUE(deliver_until([&] { return seen("notes"); }));
  EXPECT_EQ(table_events("table-updates:1"), std::vector<Names>{Names{"notes"}});
  EXPECT_TRUE(table_events("table-updates:0").empty());
  EXPECT_TRUE(delivered("sync-status:2").empty()) << "a second handle has no events of its own";
  for (const Delivery& d : deliveries_) {
    EXPECT_TRUE(d.event == "table-updates:1" || d.event.starts_with("sync-status:")) << d.event;
  }
}

TEST_F(EventsTest, EveryDatabaseSendsItsCurrentStatusAtOnce) {
  auto first = opened(file("first.db"));
  auto second = opened(":memory:");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(deliver_until([&] { return delivered("sync-status:").size() >= 2; }));
  for (const auto& [event, entry] : {std::pair{"sync-status:0", first}, std::pair{"sync-status:1", second}}) {
    // The last payload is compared, as more than one status may have been sent since the opening.
    auto got = delivered(event);
    ASSERT_FALSE(got.empty()) << event;
    EXPECT_EQ(got.back().payload, status_json(entry->database)) << event;
  }
  EXPECT_TRUE(delivered("sync-status:2").empty());
}

TEST_F(EventsTest, WritesBeforeTheTaskTakesItsSetGiveOneEventNamingEachTableOnce) {
  ASSERT_GE(runtime::Runtime::instance().worker_count(), 3u) << "the held tasks occupy two workers";
  auto entry = opened(file("till.db"));
  ASSERT_TRUE(entry);
  prepare(entry->database);

  // The task queues its event for the first write and is held there, before its next take.
  queue_->block_posters(true);
  write(entry->database, "INSERT INTO notes VALUES (1)");
  ASSERT_TRUE(deliver_until([&] { return seen("notes"); }));
  // These two leases insert three rows while the task is held. The names gather in one set, so the
  // task finds notes there once when it is let go.
  write(entry->database, "INSERT INTO notes VALUES (2)");
  write(entry->database, "INSERT INTO notes VALUES (3); INSERT INTO notes VALUES (4)");
  queue_->block_posters(false);
  ASSERT_TRUE(deliver_until([&] { return table_events("table-updates:0").size() >= 2; }));
  // The marker ends the list: a separate event for one of the held writes would appear before it.
  // The expected order is one event for the first write, one for the three held rows and one for
  // the marker.
  write(entry->database, "INSERT INTO marker VALUES (1)");
  ASSERT_TRUE(deliver_until([&] { return seen("marker"); }));
  EXPECT_EQ(table_events("table-updates:0"), (std::vector<Names>{{"notes"}, {"notes"}, {"marker"}}));
}

TEST_F(EventsTest, AWriteLeaseThatChangesNothingGivesNoEvent) {
  auto entry = opened(file("till.db"));
  ASSERT_TRUE(entry);
  prepare(entry->database);
  // Three leases without a committed change: no statement, a read, and an insert that is rolled
  // back. The last does touch a row, so it shows that the commit is what counts.
  write(entry->database, "");
  write(entry->database, "SELECT * FROM notes");
  write(entry->database, "BEGIN; INSERT INTO notes VALUES (1); ROLLBACK");
  write(entry->database, "INSERT INTO marker VALUES (1)");
  ASSERT_TRUE(deliver_until([&] { return seen("marker"); }));
  EXPECT_EQ(table_events("table-updates:0"), std::vector<Names>{Names{"marker"}});
}

TEST_F(EventsTest, NoEventsOnceTheEntryHasGone) {
  auto entry = opened(file("till.db"));
  ASSERT_TRUE(entry);
  // This copy keeps the database itself usable after the entry is gone, so it can still be written
  // to below.
  client::SyncDatabase database = entry->database;
  prepare(database);
  const std::shared_ptr<client::TableWatcherRegistry> watchers = database.state()->environment.pool->watchers();
  auto watcher_count = [&] {
    std::lock_guard lock(watchers->mutex);
    return watchers->watchers.size();
  };
  // The one watcher belongs to the entry's forwarding task, which makes its removal a usable sign
  // that the task has ended.
  ASSERT_EQ(watcher_count(), 1u);
  entry.reset();
  // The aborted task unregisters its watcher as it unwinds.
  ASSERT_TRUE(test_support::eventually([&] { return watcher_count() == 0; }));
  // The status task was aborted at the same moment; what either queued before is let through.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  queue_->run_held();
  deliveries_.clear();

  // The test's own watcher must exist before the write. It proves that the change was announced,
  // so the silence towards the page is not due to a missing change.
  client::TableChangeStream own = client::watch_table_updates(database);
  write(database, "INSERT INTO notes VALUES (1)");
  store(database).upload_started();
  EXPECT_EQ(runtime::block_on(client::watcher_next_change(own)), client::TableSet{"notes"});
  // There is nothing to wait for when no event is expected, so a fixed pause gives a stray one
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  queue_->run_held();
  EXPECT_TRUE(deliveries_.empty()) << deliveries_.front().event << " " << deliveries_.front().payload;
}

TEST_F(EventsTest, StatusChangesBetweenTwoPollsGiveOneEventWithTheNewest) {
  ASSERT_GE(runtime::Runtime::instance().worker_count(), 3u) << "the held tasks occupy two workers";
  // Posting is blocked before the database opens, so the status task is already held at its very
  // first event.
  queue_->block_posters(true);
  auto entry = opened(file("till.db"));
  ASSERT_TRUE(entry);
  const client::SyncDatabase& database = entry->database;
  ASSERT_TRUE(deliver_until([&] { return delivered("sync-status:0").size() == 1; }));
  const std::string first = delivered("sync-status:0").front().payload;

  store(database).upload_started();
  store(database).upload_failed(client::ostrel_error_from_kind(client::ArgumentError{"first failure"}));
  store(database).download_failed(client::ostrel_error_from_kind(client::ArgumentError{"second failure"}));
  // Taken after the last of the three changes and before the task is let go, so it is the status
  // the next event has to carry.
  const std::string newest = status_json(database);
  queue_->block_posters(false);
  ASSERT_TRUE(deliver_until([&] { return delivered("sync-status:0").size() >= 2; }));
  // One more change serves as the marker. An event for a status in between would make the list
  // longer than three.
  store(database).upload_started();
  const std::string marker = status_json(database);
  ASSERT_TRUE(deliver_until([&] { return delivered("sync-status:0").size() >= 3; }));

  std::vector<std::string> payloads;
  for (const Delivery& d : delivered("sync-status:0")) payloads.push_back(d.payload);
  EXPECT_EQ(payloads, (std::vector<std::string>{first, newest, marker}));
  EXPECT_NE(first, newest);
  EXPECT_NE(newest.find("second failure"), std::string::npos) << newest;
}

}  // namespace
}  // namespace bridge::internal
