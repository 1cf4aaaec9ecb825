// Generated SQL that the data-driven cases cannot reach well: row expressions over many columns,
// the raw tables' statement cache, and the schema stored per connection.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/management.hpp"
#include "schema/raw_table_sql.hpp"
#include "schema/reader.hpp"
#include "test_db.hpp"
#include "test_support/scratch_dir.hpp"

namespace ostrel::core {
namespace {

using testing::Db;

ColumnSource columns_named(const std::vector<std::string>& names, const std::optional<IncludeOld>& include_old) {
  ColumnSource source;
  for (const std::string& name : names) source.names.push_back(name);
  source.include_old = &include_old;
  return source;
}

std::vector<std::string> numbered(int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("c" + std::to_string(i));
  return names;
}

// How many json_object groups an expression holds, and whether they are merged.
struct Shape {
  int groups;
  bool merged;
  friend bool operator==(const Shape&, const Shape&) = default;
};

Shape shape_of(const std::string& expression) {
  int groups = 0;
  for (std::size_t at = expression.find("json_object("); at != std::string::npos;
       at = expression.find("json_object(", at + 1)) {
    ++groups;
  }
  return {groups, expression.starts_with("ostrel_json_merge(")};
}

TEST(CoreRowExpression, FiftyPairsToAGroupAndAtMost1999Columns) {
  const std::optional<IncludeOld> none;
  struct Case {
    int columns;
    Shape shape;
  };
  for (const Case& c : {Case{0, {1, false}}, Case{1, {1, false}}, Case{50, {1, false}}, Case{51, {2, true}},
                        Case{100, {2, true}}, Case{1999, {40, true}}}) {
    const std::vector<std::string> names = numbered(c.columns);
    auto expression = json_object_fragment("NEW", columns_named(names, none));
    ASSERT_TRUE(expression) << c.columns;
    EXPECT_EQ(shape_of(*expression), c.shape) << c.columns;
  }
  const std::vector<std::string> names51 = numbered(51);
  std::string fifty;
  for (int i = 0; i < 50; ++i) {
    if (i > 0) fifty += ", ";
    fifty += "'c" + std::to_string(i) + "', ostrel_strip_subtype(NEW.\"c" + std::to_string(i) + "\")";
  }
  EXPECT_EQ(json_object_fragment("NEW", columns_named(names51, none)).value(),
            "ostrel_json_merge(json_object(" + fifty + "), json_object('c50', ostrel_strip_subtype(NEW.\"c50\")))");
  EXPECT_EQ(json_object_fragment("OLD", columns_named({}, none)).value(), "json_object()");

  const std::vector<std::string> too_many = numbered(2000);
  auto refused = json_object_fragment("NEW", columns_named(too_many, none));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid argument: too many parameters to json_object_fragment. cause: unknown");
  // The limit counts the kept columns, not the declared ones.
  const std::vector<std::string> filter{"c1", "c2"};
  auto filtered = json_object_fragment("NEW", columns_named(too_many, none), &filter);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, "json_object('c1', ostrel_strip_subtype(NEW.\"c1\"), 'c2', ostrel_strip_subtype(NEW.\"c2\"))");
}

TEST(CoreRowExpression, TriggersOfAWideTableStillWork) {
  Db db;
  std::string columns;
  for (int i = 0; i < 120; ++i) {
    if (i > 0) columns += ",";
    columns += R"({"name":"c)" + std::to_string(i) + R"(","type":"INTEGER"})";
  }
  db.exec(R"(BEGIN; SELECT ostrel_replace_schema('{"tables":[{"name":"wide","columns":[)" + columns +
          "]}]}'); COMMIT;");
  db.exec("INSERT INTO wide(id, c0, c119) VALUES ('w', 1, 2)");
  db.exec("UPDATE wide SET c60 = 3");
  EXPECT_EQ(db.scalar("SELECT json_extract(data, '$.c119') || json_extract(data, '$.c60') FROM "
                      "ot_data__wide"),
            "23");
  EXPECT_EQ(db.rows("SELECT data FROM ot_crud ORDER BY id"),
            (std::vector<std::vector<std::string>>{{R"({"op":"PUT","id":"w","type":"wide","data":{"c0":1,"c119":2}})"},
                                                   {R"({"op":"PATCH","id":"w","type":"wide","data":{"c60":3}})"}}));
}

RawTable raw(const std::string& json) {
  auto table = parse_raw_table(json);
  EXPECT_TRUE(table) << table.error().display();
  return table ? std::move(*table) : RawTable{};
}

TEST(CoreRawTableStatements, InferredDeclaredAndRenewedWithTheSchemaVersion) {
  Db db;
  db.exec("CREATE TABLE lists(id TEXT PRIMARY KEY, name TEXT, \"a\"\"b\" INTEGER)");
  RawTableStatementCache cache;
  const RawTable lists = raw(R"({"name":"todo","table_name":"lists"})");
  const std::int64_t version = read_schema_version(db.get()).value();

  auto put = raw_table_put_statement(cache, db.get(), version, lists);
  ASSERT_TRUE(put) << put.error().display();
  EXPECT_EQ((*put)->sql,
            "INSERT INTO \"lists\" (id, \"name\", \"a\"\"b\") VALUES (?1, ?2, ?3) ON CONFLICT (id) DO "
            "UPDATE SET \"name\" = ?2, \"a\"\"b\" = ?3");
  using Kind = PendingStatementParam::Kind;
  EXPECT_EQ((*put)->params,
            (std::vector<PendingStatementParam>{{Kind::kId, ""}, {Kind::kColumn, "name"}, {Kind::kColumn, "a\"b"}}));
  EXPECT_FALSE((*put)->rest);
  // The same statement comes back from the cache; the delete slot fills from the same entry.
  EXPECT_EQ(raw_table_put_statement(cache, db.get(), version, lists).value(), *put);
  auto del = raw_table_delete_statement(cache, db.get(), version, lists);
  ASSERT_TRUE(del);
  EXPECT_EQ((*del)->sql, "DELETE FROM \"lists\" WHERE id = ?");
  EXPECT_EQ((*del)->params, (std::vector<PendingStatementParam>{{Kind::kId, ""}}));
  EXPECT_EQ(cache.at("todo").schema_version, version);

  // The inferred statement is valid SQL for the table.
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), (*put)->sql.c_str(), -1, &stmt, nullptr), SQLITE_OK);
  sqlite3_finalize(stmt);

  // A new column: a new schema version resolves the columns again and empties both slots.
  db.exec("ALTER TABLE lists ADD COLUMN note TEXT");
  const std::int64_t altered = read_schema_version(db.get()).value();
  ASSERT_NE(altered, version);
  auto renewed = raw_table_put_statement(cache, db.get(), altered, lists);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->get(), put->get());
  EXPECT_NE((*renewed)->sql.find("\"note\" = ?4"), std::string::npos) << (*renewed)->sql;
  EXPECT_FALSE(cache.at("todo").inferred_delete);
  EXPECT_EQ(cache.at("todo").local_columns, (std::vector<std::string>{"name", "a\"b", "note"}));

  // Declared statements win and leave the cache alone.
  const RawTable declared = raw(
      R"json({"name":"decl","put":{"sql":"INSERT INTO x VALUES (?)","params":["Id"]},"delete":["DELETE FROM x",[]]})json");
  EXPECT_EQ(raw_table_put_statement(cache, db.get(), altered, declared).value(), declared.put);
  EXPECT_FALSE(cache.contains("decl"));
}

TEST(CoreRawTableStatements, FailuresLeaveTheCacheAsItWas) {
  Db db;
  db.exec("CREATE TABLE lists(id TEXT PRIMARY KEY, name TEXT)");
  RawTableStatementCache cache;
  const RawTable lists = raw(R"({"name":"todo","table_name":"lists"})");
  auto put = raw_table_put_statement(cache, db.get(), 1, lists);
  ASSERT_TRUE(put);

  // At a new version the local table has gone: the old entry stays untouched.
  db.exec("DROP TABLE lists");
  auto gone = raw_table_put_statement(cache, db.get(), 2, lists);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "invalid argument: Could not find lists in local schema.. cause: unknown");
  EXPECT_EQ(cache.at("todo").schema_version, 1);
  EXPECT_EQ(cache.at("todo").inferred_put, *put);

  const RawTable nameless = raw(R"({"name":"nameless"})");
  auto refused = raw_table_delete_statement(cache, db.get(), 2, nameless);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "invalid argument: Raw table nameless has no local name. cause: unknown");
  EXPECT_EQ(cache.size(), 1u);
}

// The stored schema belongs to the connection that installed it: clearing on another connection
// of the same database runs no raw table's clear statement.
TEST(CoreStoredSchema, OnlyTheInstallingConnectionRunsClearStatements) {
  const test_support::ScratchDir dir("ostrel-clear");
  const auto path = dir / "till.db";
  {
    Db installer(path.string());
    installer.exec("CREATE TABLE lists(id TEXT PRIMARY KEY); INSERT INTO lists VALUES ('a'), ('b')");
    installer.exec(R"(BEGIN; SELECT ostrel_replace_schema('{"tables":[],"raw_tables":[
        {"name":"lists","clear":"DELETE FROM lists WHERE id = ''a''"}]}'); COMMIT;)");
    Db other(path.string());
    other.exec("BEGIN; SELECT ostrel_clear(0); COMMIT;");
    EXPECT_EQ(other.scalar("SELECT group_concat(id) FROM lists"), "a,b");
    installer.exec("BEGIN; SELECT ostrel_clear(0); COMMIT;");
    EXPECT_EQ(other.scalar("SELECT group_concat(id) FROM lists"), "b");
    // A failed replacement keeps the schema stored before.
    installer.exec("INSERT INTO lists VALUES ('a')");
    EXPECT_EQ(installer.scalar(R"(SELECT ostrel_replace_schema('{"tables":[],"raw_tables":[]}'))"),
              "ERR(21): ostrel_replace_schema: This function may only be called in transactions.");
    installer.exec("BEGIN; SELECT ostrel_clear(0); COMMIT;");
    EXPECT_EQ(installer.scalar("SELECT group_concat(id) FROM lists"), "b");
  }
}

}  // namespace
}  // namespace ostrel::core
