// Checks of the engine's own tables that hold whatever happened to a database file: for the tests
// that break its writes (the engine's fault loops, the client's power cuts).
//
//   EXPECT_EQ(test_support::bucket_sum_mismatches(db), "");
#pragma once

#include <sqlite3.h>

#include <string>

namespace test_support {

// One line per bucket whose stored operation checksum is not the sum of its operations' hashes
// (modulo 2^32), or the query's error; empty when every bucket agrees with its operations.
// REQUIRES: the engine's tables are at a version whose buckets have ids (5 on).
std::string bucket_sum_mismatches(sqlite3* db);

}  // namespace test_support
