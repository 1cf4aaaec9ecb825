// The end of the web process, as the bridge hears it: every document the process showed retires at
// once, and what they held comes back as a CloseHandle would give it back, so the page that the
// shell then reloads finds the writer free and rolled back.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"

namespace bridge::testing {
namespace {

class BridgeWebProcessEndTest : public CommandTest {};

TEST_F(BridgeWebProcessEndTest, ItsDocumentsLeasesAreGivenBackAndTheOpenTransactionRolledBack) {
  // An earlier document of the same process, with a read lease of its own still out.
  const std::string earlier = "doc-0";
  const HandleId database = open(file("till.db"), earlier);
  const HandleId earlier_reader = lease(database, false, "null", earlier);

  const HandleId writer = lease(database, true);
  ASSERT_TRUE(sql(writer, "CREATE TABLE notes(body TEXT)").ok);
  ASSERT_TRUE(sql(writer, "BEGIN IMMEDIATE").ok);
  ASSERT_TRUE(sql(writer, "INSERT INTO notes VALUES ('unsaved')").ok);
  const HandleId reader = lease(database, false);
  // Held: no other write lease gets the writer while the process lives.
  EXPECT_EQ(send(lease_command(database, true, "0")), refused(kTimedOut));

  std::vector<std::string> retired = app_->end_web_process();
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, (std::vector<std::string>{earlier, kDoc}));

  // The reloaded page, on the database handle its predecessor opened (handles outlive documents).
  const std::string next = "doc-2";
  const Outcome got = send(lease_command(database, true, "5"), next);
  std::optional<HandleId> again = created(got);
  ASSERT_TRUE(again) << got.json;
  const Outcome count = sql(*again, "SELECT count(*) FROM notes", next);
  EXPECT_EQ(first_cell(count), 0) << count.json;
  EXPECT_NE(count.json.find(R"("is_autocommit":true)"), std::string::npos) << count.json;
  for (HandleId gone : {writer, reader, earlier_reader}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(sql(gone, "SELECT 1", next), refused("Handle " + std::to_string(gone) + " is not valid for the caller."));
  }
  EXPECT_EQ(send(close_command(*again), next), answered(R"("Void")"));
}

}  // namespace
}  // namespace bridge::testing
