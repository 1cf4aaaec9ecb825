// Reading generated objects back from sqlite_master.
#include "schema/inspection.hpp"

#include <gtest/gtest.h>

#include "test_db.hpp"

namespace ostrel::core {
namespace {

using testing::Db;

TEST(CoreDataTables, PrefixRule) {
  Db db;
  db.exec(R"(CREATE TABLE ot_data__orders(id TEXT PRIMARY KEY, data TEXT);
             CREATE TABLE ot_data_local__t(id TEXT PRIMARY KEY, data TEXT);
             CREATE TABLE ot_data_other(x);
             CREATE TABLE "ot_data__q""uote"(x);
             CREATE TABLE orders(x);
             CREATE VIEW ot_data__view AS SELECT 1;)");
  auto tables = list_data_tables(db.get());
  ASSERT_TRUE(tables) << tables.error().display();
  EXPECT_EQ(*tables, (std::vector<DataTableName>{
                         {"ot_data__orders", "orders", false},
                         {"ot_data_local__t", "t", true},
                         {"ot_data__q\"uote", "q\"uote", false},
                     }));
}

GeneratedView sample_view() {
  return GeneratedView{
      "orders",
      "CREATE VIEW \"orders\"(id, total) AS SELECT id, data ->> 'total' FROM ot_data__orders -- "
      "ostrel-auto-generated",
      "CREATE TRIGGER \"ot_view_delete_orders\" INSTEAD OF DELETE ON \"orders\" BEGIN DELETE FROM "
      "ot_data__orders WHERE id = OLD.id; END;\n"
      "CREATE TRIGGER \"ot_view_delete2_orders\" INSTEAD OF DELETE ON \"orders\" BEGIN SELECT 1; END",
      "CREATE TRIGGER \"ot_view_insert_orders\" INSTEAD OF INSERT ON \"orders\" BEGIN SELECT 2; END",
      "CREATE TRIGGER \"ot_view_update_orders\" INSTEAD OF UPDATE ON \"orders\" BEGIN SELECT 3; END",
  };
}

TEST(CoreGeneratedViews, CreatedViewReadsBackEqual) {
  Db db;
  db.exec("CREATE TABLE ot_data__orders(id TEXT PRIMARY KEY, data TEXT)");
  const GeneratedView view = sample_view();
  ASSERT_TRUE(create_generated_view(db.get(), view));
  auto views = read_generated_views(db.get());
  ASSERT_TRUE(views) << views.error().display();
  ASSERT_EQ(views->size(), 1u);
  EXPECT_EQ(views->front(), view);

  // Again, over the existing view: the same single view comes back.
  ASSERT_TRUE(create_generated_view(db.get(), view));
  views = read_generated_views(db.get());
  ASSERT_TRUE(views);
  EXPECT_EQ(*views, std::vector<GeneratedView>{view});
}

TEST(CoreGeneratedViews, WithoutTriggersAndWithoutMarker) {
  Db db;
  db.exec("CREATE TABLE ot_data__t(id TEXT PRIMARY KEY, data TEXT)");
  GeneratedView bare{"t", "CREATE VIEW t AS SELECT id FROM ot_data__t -- ostrel-auto-generated", "", "", ""};
  ASSERT_TRUE(create_generated_view(db.get(), bare));
  // Views whose text does not end with the marker are never read back, whatever their name.
  db.exec("CREATE VIEW mine AS SELECT 1 -- ostrel-auto-generated but not at the end");
  db.exec("CREATE VIEW ot_view_x AS SELECT 1");
  auto views = read_generated_views(db.get());
  ASSERT_TRUE(views);
  EXPECT_EQ(*views, std::vector<GeneratedView>{bare});
}

TEST(CoreGeneratedViews, FailuresCarryTheConnectionMessage) {
  Db db;
  // The view that stood under the name is replaced first.
  db.exec("CREATE VIEW v AS SELECT 1 AS old");
  GeneratedView broken{"v", "CREATE VIEW v AS SELECT 1 AS x", "",
                       "CREATE TRIGGER t INSTEAD OF INSERT ON v BEGIN SELEC 1; END", ""};
  auto created = create_generated_view(db.get(), broken);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "internal SQLite call returned ERROR: near \"SELEC\": syntax error");
  EXPECT_EQ(db.scalar("SELECT sql FROM sqlite_master WHERE name = 'v'"), "CREATE VIEW v AS SELECT 1 AS x");
  // A name that is not a view: the drop fails with the code alone.
  db.exec("CREATE TABLE tab(x)");
  auto dropped = drop_view_if_exists(db.get(), "tab");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().display(), "internal SQLite call returned ERROR");
  EXPECT_TRUE(drop_view_if_exists(db.get(), "absent"));
}

}  // namespace
}  // namespace ostrel::core
