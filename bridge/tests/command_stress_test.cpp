// Many commands at once through the plugin: leases with and without time-outs, statements and
// batches, status reads, subscriptions, stale ids and closes that race a running statement, from
// eight threads.
// Every call must be answered, every committed row counted, and no connection left leased.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "command_fixture.hpp"

namespace bridge::testing {
namespace {

class BridgeStressTest : public CommandTest {};

TEST_F(BridgeStressTest, FiveHundredMixedCommandsAreEachAnsweredAndLeaveNoLeaseBehind) {
  constexpr int kCommands = 500;
  constexpr int kThreads = 8;
  const HandleId database = open(file("till.db"));
  const HandleId setup = lease(database, true);
  ASSERT_TRUE(sql(setup, "CREATE TABLE items(n INTEGER)").ok);
  ASSERT_EQ(close(setup), answered(R"("Void")"));

  std::atomic<int> sent{0};
  std::atomic<int> inserted{0};
  const std::string status_command = R"({"GetSyncStatus":)" + std::to_string(database) + "}";
  const std::string subscribe_command =
      R"({"SubscribeToStream":{"database":)" + std::to_string(database) + R"(,"name":"shelf","ttl":30}})";
  auto worker = [&](unsigned seed) {
    std::mt19937 random(seed);
    while (sent.load() < kCommands) {
      const bool write = random() % 4 == 0;
      const bool limited = random() % 3 == 0;
      const Outcome got = send(lease_command(database, write, limited ? "0.05" : "null"));
      ++sent;
      std::optional<HandleId> id = created(got);
      if (!id) {
        EXPECT_TRUE(limited) << got.json;
        EXPECT_EQ(got, refused(kTimedOut));
        continue;
      }
      const std::string stale = "Handle " + std::to_string(*id) + " is not valid for the caller.";
      for (int step = 1 + static_cast<int>(random() % 4); step > 0; --step, ++sent) {
        switch (random() % 6) {
          case 0: EXPECT_TRUE(first_cell(sql(*id, "SELECT count(*) FROM items"))); break;
          case 1: {
            const Outcome insert = sql(*id, "INSERT INTO items VALUES (1)");
            if (write) {
              EXPECT_TRUE(insert.ok) << insert.json;
              ++inserted;
            } else {
              EXPECT_FALSE(insert.ok) << "a reader wrote";
            }
            break;
          }
          case 2: {
            const Outcome batch = send(R"({"ExecuteBatch":{"connection":)" + std::to_string(*id) +
                                       R"x(,"sql":"INSERT INTO items VALUES (?)","params":[[1],[2],[3]]}})x");
            EXPECT_EQ(batch.ok, write) << batch.json;
            if (batch.ok) inserted += 3;
            break;
          }
          case 3: EXPECT_TRUE(send(status_command).ok); break;
          case 4: EXPECT_EQ(sql(1'000'000, "SELECT 1"), refused("Handle 1000000 is not valid for the caller.")); break;
          default: {
            // A subscription takes the writer for its change: not while this thread holds it.
            if (write) break;
            const Outcome subscribed = send(subscribe_command);
            std::optional<HandleId> subscription = created(subscribed);
            EXPECT_TRUE(subscription) << subscribed.json;
            if (subscription) {
              EXPECT_EQ(close(*subscription), answered(R"("Void")"));
            }
            ++sent;
            break;
          }
        }
      }
      if (random() % 4 == 0) {
        // The close races a statement: the statement runs or finds the id gone, never anything else.
        test_support::PendingReply racing = start(sql_command(*id, "SELECT count(*) FROM items"));
        EXPECT_EQ(close(*id), answered(R"("Void")"));
        std::optional<Outcome> raced = racing.wait();
        ASSERT_TRUE(raced);
        if (!raced->ok) {
          EXPECT_EQ(*raced, refused(stale));
        }
        sent += 2;
      } else {
        EXPECT_EQ(close(*id), answered(R"("Void")"));
        ++sent;
      }
    }
  };
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kThreads; ++t) threads.emplace_back(worker, t + 1);
  for (std::thread& thread : threads) thread.join();
  EXPECT_GE(sent.load(), kCommands);

  // Every reader and the writer at once, none waiting: nothing stayed leased.
  std::vector<HandleId> all;
  for (int i = 0; i < 5; ++i) all.push_back(lease(database, false, "0"));
  all.push_back(lease(database, true, "0"));
  EXPECT_EQ(first_cell(sql(all.back(), "SELECT count(*) FROM items")), inserted.load());
  for (HandleId id : all) EXPECT_EQ(close(id), answered(R"("Void")"));
}

}  // namespace
}  // namespace bridge::testing
