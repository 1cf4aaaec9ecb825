// The reader of the changed-table array that the writer release gets from the engine.
#include "db/changed_tables.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::client::detail {
namespace {

TEST(ChangedTableNames, ReadsArraysOfStringsAndRefusesTheRest) {
  struct Case {
    const char* text;
    std::optional<TableSet> names;  // nothing: a JsonConversion error
  };
  // Two equal names give a set of one, and an empty array is a valid empty set, not an error. The
  // refused texts cover a wrong outer type, a wrong element after a good one, more text after a
  // complete array, and no text at all.
  const std::vector<Case> cases = {
      {R"(["orders","ot_crud"])", TableSet{"orders", "ot_crud"}},
      {R"(["orders","orders"])", TableSet{"orders"}},
      {"[]", TableSet{}},
      {R"({"orders":1})", std::nullopt},
      {R"(["orders",1])", std::nullopt},
      {R"("orders")", std::nullopt},
      {"null", std::nullopt},
      {R"(["orders"] [])", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<TableSet> read = read_changed_table_names(c.text);
    if (c.names) {
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, *c.names);
    } else {
      ASSERT_FALSE(read);
      // The kind is checked as well, so a refusal reported as another error also fails the case.
      EXPECT_TRUE(std::holds_alternative<JsonConversion>(read.error().kind()));
    }
  }
}

}  // namespace
}  // namespace ostrel::client::detail
