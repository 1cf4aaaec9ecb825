// Reading the schema document and raw-table declarations: tables of cases in schema/*.txt, and
// the cases that need generated documents.
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/error.hpp"
#include "schema/reader.hpp"
#include "schema_dump.hpp"
#include "test_support/ostrel_core/case_file.hpp"

namespace ostrel::core {
namespace {

template <class T>
std::string outcome(const json::Result<T>& result) {
  if (!result) return "error: " + result.error().display();
  return testing::dump(*result);
}

// With QUORVEL_REWRITE_CASES=1 the file takes this run's outcomes instead, for review in the diff.
void run_cases(const std::string& name, const auto& parse) {
  const std::string path = std::string(OSTREL_TEST_DATA_DIR) + "/" + name;
  const auto table = test_support::read_case_file(path);
  ASSERT_TRUE(table) << table.error();
  ASSERT_FALSE(table->cases.empty());
  std::vector<std::string> outcomes;
  for (const test_support::TextCase& c : table->cases) outcomes.push_back(outcome(parse(c.input)) + "\n");
  if (test_support::rewriting_case_files()) {
    const auto text = test_support::write_case_file(*table, outcomes);
    ASSERT_TRUE(text) << text.error();
    std::ofstream(path, std::ios::binary) << *text;
    return;
  }
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const test_support::TextCase& c = table->cases[i];
    EXPECT_EQ(outcomes[i], c.expected) << name << ":" << c.line << ": " << c.name;
  }
}

TEST(CoreSchemaDocument, Cases) { run_cases("schema/schema_documents.txt", parse_schema); }

TEST(CoreRawTableDeclaration, Cases) { run_cases("schema/raw_tables.txt", parse_raw_table); }

// A document whose table holds a member nested `depth` arrays deep; the schema object, the tables
// array and the table object are the first three levels.
std::string nested_table_member(int depth, const char* key) {
  return std::string(R"({"tables":[{"name":"t","columns":[],")") + key + "\":" + std::string(depth, '[') +
         std::string(depth, ']') + "}]}";
}

TEST(CoreSchemaDocument, HeldMembersCountTowardsTheNestingLimit) {
  EXPECT_EQ(outcome(parse_schema(nested_table_member(124, "x"))), "schema\ntable t");
  EXPECT_EQ(outcome(parse_schema(nested_table_member(125, "x"))),
            "error: recursion limit exceeded at line 1 column 165");
  // The same depth is accepted under a member a column skips.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(outcome(parse_schema(R"({"tables":[{"name":"t","columns":[{"name":"c","type":"T","x":)" + deep + "}]}]}")),
            "schema\ntable t\n  column c T");
}

TEST(CoreSchemaDocument, ReadInPlaceInsideALargerDocument) {
  const std::string text = R"({"schema": {"tables": [{"name": "t", "columns": []}]}, "after": 1})";
  json::Reader reader(text);
  ASSERT_TRUE(reader.begin_object("map"));
  auto key = reader.next_key();
  ASSERT_TRUE(key && *key);
  auto schema = read_schema_json(reader);
  ASSERT_TRUE(schema) << schema.error().display();
  EXPECT_EQ(testing::dump(*schema), "schema\ntable t");
  auto next = reader.next_key();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ((*next)->text, "after");
}

TEST(CoreColumnTypes, OnlyPlainTypeNamesPass) {
  const std::pair<const char*, bool> cases[] = {
      {"TEXT", true},
      {"INTEGER", true},
      {"REAL", true},
      {"VARCHAR(20)", true},
      {"DECIMAL(10, 2)", true},
      {"NUMERIC( -1 , +2.5 )", true},
      {"unsigned big int", true},
      {"my_type_2", true},
      {"", true},
      {"TEXT)", false},
      {"TEXT) || (SELECT 1", false},
      {"TEXT; DROP TABLE ot_kv", false},
      {"TEXT -- comment", false},
      {"\"TEXT\"", false},
      {"VARCHAR(20", false},
      {"VARCHAR()", false},
      {"VARCHAR(20,)", false},
      {"VARCHAR(a)", false},
      {"VARCHAR(1)(2)", false},
      {"TEXT\n", false},
      {"TEXT COLLATE 'x'", false},
  };
  for (const auto& [type, plain] : cases) EXPECT_EQ(is_plain_sql_type(type), plain) << type;
}

TEST(CoreColumnTypes, TheFirstRefusedTypeIsNamed) {
  auto schema = parse_schema(R"({"tables":[{"name":"a","columns":[{"name":"c","type":"TEXT"}]},
      {"name":"b","columns":[{"name":"d","type":"INTEGER"}],
       "indexes":[{"name":"i","columns":[["d",true,"INTEGER) || x"]]}]}]})");
  ASSERT_TRUE(schema) << schema.error().display();
  auto checked = check_column_types(*schema);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(),
            "invalid argument: unsupported column type \"INTEGER) || x\" of b.d. cause: unknown");
  EXPECT_EQ(checked.error().result_code(), 3091);

  schema->tables[1].indexes.clear();
  EXPECT_TRUE(check_column_types(*schema));
  schema->tables[0].columns[0].type = "TEXT)";
  EXPECT_FALSE(check_column_types(*schema));
}

}  // namespace
}  // namespace ostrel::core
