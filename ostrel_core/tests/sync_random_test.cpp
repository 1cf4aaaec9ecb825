// Random streams of PUT, REMOVE, MOVE and CLEAR over several buckets, fed through ostrel_control as
// text lines. After every line each bucket's stored sums must equal the checksums received since
// its last CLEAR; after each complete checkpoint the data table must hold, for every row, the
// newest PUT that some bucket still holds, and nothing else.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>

#include "test_db.hpp"

namespace ostrel::core {
namespace {

constexpr int kBuckets = 3;
// With so few row ids, the same row turns up in several buckets, which is what puts the choice of
// the newest PUT to the test.
constexpr int kRows = 6;

// What one bucket should hold. The sum is an unsigned 32-bit value, so adding to it wraps as the
// masked sum in SQL does.
struct BucketModel {
  std::uint32_t sum = 0;                                             // checksums since the last CLEAR
  std::map<std::string, std::pair<std::int64_t, std::string>> rows;  // row id -> (op id, data)
};

// The payload is spliced into an SQL literal, so its single quotes are doubled. The op goes in as
// it is and must hold none.
std::string control(testing::Db& db, const std::string& op, const std::string& payload) {
  std::string quoted;
  for (char c : payload) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return db.scalar("SELECT ostrel_control('" + op + "', '" + quoted + "')");
}

// Runs one stream inside a single transaction. Op ids rise across all buckets together, so
// comparing two of them tells which operation is newer.
void run_stream(std::uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  testing::Db db;
  db.exec("BEGIN; SELECT ostrel_init(); UPDATE ot_kv SET value = 'c' WHERE key = 'client_id';");
  db.exec(R"(SELECT ostrel_replace_schema('{"tables":[{"name":"items","columns":[{"name":"v","type":"TEXT"}]}]}'))");
  control(db, "start", R"({"schema":{"tables":[{"name":"items","columns":[{"name":"v","type":"TEXT"}]}]}})");

  std::mt19937 rng(seed);
  std::array<BucketModel, kBuckets> model;
  std::int64_t op_id = 0;
  // Gives 0 to n - 1. The standard fixes the output of mt19937, so with a plain modulo a seed
  // replays the same stream with any library.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint32_t>(n)); };

  auto checkpoint = [&] {
    std::string line = R"({"checkpoint":{"last_op_id":")" + std::to_string(op_id) + R"(","buckets":[)";
    for (int b = 0; b < kBuckets; ++b) {
      if (b > 0) line += ",";
      line += R"({"bucket":"b)" + std::to_string(b) + R"(","checksum":)" + std::to_string(model[b].sum) + "}";
    }
    line += "]}}";
    std::string answer = control(db, "line_text", line);
    ASSERT_EQ(answer.find("ERR"), std::string::npos) << answer;
  };
  // The first checkpoint announces op id 0 and zero sums, before any data line is sent.
  checkpoint();

  for (int round = 0; round < 8; ++round) {
    for (int l = 0; l < 12; ++l) {
      const int b = pick(kBuckets);
      std::string line = R"({"data":{"bucket":"b)" + std::to_string(b) + R"(","data":[)";
      const int entries = 1 + pick(5);
      for (int e = 0; e < entries; ++e) {
        const std::uint32_t checksum = static_cast<std::uint32_t>(rng());
        const std::string row = "r" + std::to_string(pick(kRows));
        const int kind = pick(10);  // PUT 5, REMOVE 2, MOVE 2, CLEAR 1 in 10
        std::string op = kind < 5 ? "PUT" : kind < 7 ? "REMOVE" : kind < 9 ? "MOVE" : "CLEAR";
        ++op_id;
        if (e > 0) line += ",";
        line += R"({"op_id":")" + std::to_string(op_id) + R"(","op":")" + op + R"(","checksum":)" +
                std::to_string(checksum);
        if (op == "PUT" || op == "REMOVE") line += R"(,"object_type":"items","object_id":")" + row + "\"";
        const std::string data = R"({"v":"op )" + std::to_string(op_id) + "\"}";
        // The data travels as a JSON string that itself holds JSON, hence the escaped quotes; the
        // model keeps the unescaped form, such as {"v":"op 12"}.
        if (op == "PUT") line += R"(,"data":"{\"v\":\"op )" + std::to_string(op_id) + R"(\"}")";
        line += "}";
        BucketModel& m = model[b];
        if (op == "CLEAR") {
          // A CLEAR sets the sum to its own checksum, not to zero: CLEAR with 7, then PUT with 5,
          // gives 12.
          m.sum = checksum;
          m.rows.clear();
        } else {
          // MOVE changes the sum but no row.
          m.sum += checksum;
          if (op == "PUT") m.rows[row] = {op_id, data};
          if (op == "REMOVE") m.rows.erase(row);
        }
      }
      line += "]}}";
      std::string answer = control(db, "line_text", line);
      ASSERT_EQ(answer.find("ERR"), std::string::npos) << answer;
      for (int k = 0; k < kBuckets; ++k) {
        // A bucket that has no row yet yields 0 through the UNION, which matches the untouched
        // model.
        std::string stored =
            db.scalar("SELECT (add_checksum + op_checksum) & 0xffffffff FROM ot_buckets WHERE name = 'b" +
                      std::to_string(k) + "' UNION ALL SELECT 0 LIMIT 1");
        ASSERT_EQ(stored, std::to_string(model[k].sum)) << "bucket b" << k << " after " << line;
      }
    }

    checkpoint();
    std::string answer = control(db, "line_text", R"({"checkpoint_complete":{}})");
    ASSERT_NE(answer.find("Validated and applied checkpoint"), std::string::npos) << answer;

    std::map<std::string, std::pair<std::int64_t, std::string>> newest;
    for (const BucketModel& m : model) {
      for (const auto& [row, put] : m.rows) {
        // If b0 holds a row from op 12 and b2 from op 20, op 20 wins; once b2 removes it, op 12
        // counts again. Op ids are unique, so there are no ties.
        auto it = newest.find(row);
        if (it == newest.end() || it->second.first < put.first) newest[row] = put;
      }
    }
    std::vector<std::vector<std::string>> expected;
    for (const auto& [row, put] : newest) expected.push_back({row, put.second});
    // The map iterates in key order, which matches ORDER BY id.
    EXPECT_EQ(db.rows("SELECT id, data FROM ot_data__items ORDER BY id"), expected) << "round " << round;
  }
  db.exec("COMMIT");
}

TEST(SyncRandomStreams, BucketSumsAndAppliedRowsFollowTheOperations) {
  for (std::uint32_t seed : {1u, 2u, 3u, 17u, 4242u}) run_stream(seed);
}

}  // namespace
}  // namespace ostrel::core
