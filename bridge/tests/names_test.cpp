// The names the page may open: ":memory:" exactly, or a file inside the application data folder
// after lexical normalisation.
#include <gtest/gtest.h>

#include <string>

#include "open.hpp"

namespace bridge::internal {
namespace {

// Checks which database names pass for a given data folder. The first test runs one table of names
// against three spellings of the same folder, so a trailing slash or dot must not change the
// answer. The second gives folders that are not absolute, where only the memory name is left.
// Refused names in the table share this one text, whatever the reason.
constexpr const char* kRefusal =
    "invalid argument: database name must be \":memory:\" or a file in the application data folder";

struct NameCase {
  const char* name;
  bool accepted;
};

TEST(DatabaseNames, OnlyMemoryAndFilesInsideTheFolder) {
  // Paths are judged after normalising: /data/app/sub/../../etc/passwd becomes /data/etc/passwd,
  // which is outside. Comparing leading characters would not do, since /data/app2/till.db also
  // begins with /data/app. Names that end up as the folder itself, such as /data/app/sub/.., are
  // no file in it.
  const NameCase cases[] = {
      {":memory:", true},
      {":MEMORY:", false},
      {":memory: ", false},
      {"", false},
      {"till.db", false},
      {"./till.db", false},
      {"data/app/till.db", false},
      {"file:/data/app/till.db", false},
      {"file:till.db?mode=memory", false},
      {"/data/app/till.db", true},
      {"/data/app/sub/till.db", true},
      {"/data/app//till.db", true},
      {"//data/app/till.db", true},
      {"/data/./app/./till.db", true},
      {"/data/app/sub/../till.db", true},
      {"/data/other/../app/till.db", true},
      {"/data/app/../till.db", false},
      {"/data/app/../app2/till.db", false},
      {"/data/app/sub/../../etc/passwd", false},
      {"/data/app", false},
      {"/data/app/", false},
      {"/data/app/.", false},
      {"/data/app/sub/..", false},
      {"/data/app/sub/", false},
      {"/data/app2/till.db", false},
      {"/data/ap/till.db", false},
      {"/data/app.db", false},
      {"/etc/passwd", false},
      {"/", false},
  };
  for (const char* folder : {"/data/app", "/data/app/", "/data//app/."}) {
    for (const NameCase& c : cases) {
      auto checked = check_database_name(c.name, folder);
      EXPECT_EQ(checked.has_value(), c.accepted) << c.name << " in " << folder;
      if (!checked) {
        EXPECT_EQ(checked.error().display(), kRefusal) << c.name;
      }
    }
  }
}

// Even data/app/till.db is refused for the folder data/app, although the one text begins with the
// other.
TEST(DatabaseNames, AFolderThatIsNotAbsoluteAcceptsOnlyMemory) {
  for (const char* folder : {"", "data/app"}) {
    EXPECT_TRUE(check_database_name(":memory:", folder));
    EXPECT_FALSE(check_database_name("/data/app/till.db", folder)) << folder;
    EXPECT_FALSE(check_database_name("data/app/till.db", folder)) << folder;
  }
}

}  // namespace
}  // namespace bridge::internal
