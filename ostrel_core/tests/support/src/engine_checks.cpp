/*
 * Compares each bucket's stored checksum with the sum of its operations' hashes and returns one
 * line per bucket that disagrees, so an empty string means they all match. SQL errors come back as
 * text in the same string.
 */
#include "test_support/ostrel_core/engine_checks.hpp"

namespace test_support {

std::string bucket_sum_mismatches(sqlite3* db) {
  // The mask wraps the sum to 32 bits: hashes 4294967295 and 2 give 1.
  static constexpr const char* kSums =
      "SELECT b.name, b.op_checksum, "
      "(SELECT ifnull(sum(o.hash), 0) FROM ot_oplog o WHERE o.bucket = b.id) & 0xffffffff "
      "FROM ot_buckets b ORDER BY b.name";
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, kSums, -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::string("ERR: ") + sqlite3_errmsg(db) + '\n';
  }
  std::string out;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string cells[3];
    for (int i = 0; i < 3; ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      cells[i] = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    if (cells[1] == cells[2]) continue;
    for (const std::string& cell : cells) out += cell + ' ';
    out += '\n';
  }
  if (rc != SQLITE_DONE) out += std::string("ERR: ") + sqlite3_errmsg(db) + '\n';
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace test_support
