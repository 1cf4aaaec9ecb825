// Table watchers on their own and behind a pool's writer releases.
#include "ostrel/watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pool_fixture.hpp"

namespace ostrel::client {
namespace {

using testing::PoolFileTest;

// Shares one immutable set in the form notify_table_watchers takes, so a test can notify a
// registry without a database write.
std::shared_ptr<const TableSet> names(TableSet set) { return std::make_shared<const TableSet>(std::move(set)); }

TEST_F(PoolFileTest, TwoCommitsBeforeTheReaderTakesComeAsOneSet) {
  open_pool();
  TableChangeStream stream(register_table_watcher(pool_->watchers(), AllTables{}));
  write("INSERT INTO orders(total) VALUES (1)");
  // This transaction adds its two tables to the name still pending from the first insert; "orders"
  // comes from both commits but appears once in the set.
  write("BEGIN; INSERT INTO orders(total) VALUES (2); INSERT INTO orders_line_items(order_id) VALUES (2); COMMIT;");
  EXPECT_EQ(runtime::block_on(watcher_next_change(stream)), (TableSet{"orders", "orders_line_items"}));
  EXPECT_EQ(take_table_changes(stream.watcher()), std::nullopt);
}

TEST_F(PoolFileTest, FilteredWatcherWakesOnlyForItsTables) {
  open_pool();
  auto watcher = register_table_watcher(pool_->watchers(), Filtered{{"ot_crud"}});
  // The listener is taken before the write, since one taken afterwards could not show whether the
  // write woke the watcher.
  runtime::EventListener first = watcher->event().listen();
  write("INSERT INTO orders(total) VALUES (1)");
  EXPECT_FALSE(first.is_notified());
  EXPECT_EQ(take_table_changes(*watcher), std::nullopt);

  notify_table_watchers(*pool_->watchers(), names({"ot_crud", "orders"}));
  EXPECT_TRUE(first.is_notified());
  runtime::EventListener second = watcher->event().listen();
  notify_table_watchers(*pool_->watchers(), names({"ot_crud"}));
  EXPECT_FALSE(second.is_notified());  // still dirty: not woken again
  // A filtered watcher reports a change as an empty set, without table names, while std::nullopt
  // means nothing has changed since the last take. Both notifications are covered by this one
  // take.
  EXPECT_EQ(take_table_changes(*watcher), TableSet{});
  EXPECT_EQ(take_table_changes(*watcher), std::nullopt);
  unregister_table_watcher(*watcher);
}

TEST(TableWatchers, ReleasingAStreamUnregistersOnlyItsWatcher) {
  auto registry = std::make_shared<TableWatcherRegistry>();
  auto a = register_table_watcher(registry, AllTables{});
  std::shared_ptr<TableWatcher> b;
  {
    TableChangeStream stream(register_table_watcher(registry, AllTables{}));
    // Watchers stand in registration order, so index 1 is the stream's. Holding it in b lets the
    // test inspect it after the stream has unregistered it.
    b = registry->watchers[1];
    auto c = register_table_watcher(registry, Filtered{{"orders"}});
    ASSERT_EQ(registry->watchers.size(), 3u);
  }
  // Going out of scope unregistered the stream's watcher, but not the filtered one: c was a plain
  // pointer, and the registry holds its own.
  ASSERT_EQ(registry->watchers.size(), 2u);
  EXPECT_EQ(registry->watchers[0], a);
  EXPECT_TRUE(std::holds_alternative<Filtered>(registry->watchers[1]->kind()));

  notify_table_watchers(*registry, names({"orders"}));
  EXPECT_EQ(take_table_changes(*a), TableSet{"orders"});
  EXPECT_EQ(take_table_changes(*registry->watchers[1]), TableSet{});
  EXPECT_EQ(take_table_changes(*b), std::nullopt);
  unregister_table_watcher(*a);
  // With a removed, the filtered watcher has moved down to index 0.
  unregister_table_watcher(*registry->watchers[0]);
  EXPECT_TRUE(registry->watchers.empty());
}

TEST(TableWatchers, WatcherRegisteredAfterAChangeDoesNotSeeIt) {
  auto registry = std::make_shared<TableWatcherRegistry>();
  TableChangeStream early(register_table_watcher(registry, AllTables{}));
  notify_table_watchers(*registry, names({"orders"}));
  TableChangeStream late(register_table_watcher(registry, AllTables{}));
  EXPECT_EQ(take_table_changes(late.watcher()), std::nullopt);
  EXPECT_EQ(take_table_changes(early.watcher()), TableSet{"orders"});
}

TEST(TableWatchers, NamesAreComparedExactly) {
  auto registry = std::make_shared<TableWatcherRegistry>();
  TableChangeStream filtered(register_table_watcher(registry, Filtered{{"ot_crud"}}));
  // Near misses of the filter: another case, a longer name and a shorter one.
  notify_table_watchers(*registry, names({"OT_CRUD", "ot_crud_x", "ot_cru"}));
  EXPECT_EQ(take_table_changes(filtered.watcher()), std::nullopt);
}

}  // namespace
}  // namespace ostrel::client
