// Repairs of data written by older builds: orphaned local rows, doubly encoded keys.
#include "fix_data.hpp"

#include <optional>
#include <string>
#include <vector>

#include "base/try.hpp"
#include "functions.hpp"
#include "json/reader.hpp"
#include "schema/inspection.hpp"
#include "sqlite_util.hpp"
#include "text.hpp"

namespace ostrel::core {

CoreResult<void> fix_orphan_rows(sqlite3* db) {
  // The names are collected and their statement finalized before any row is marked, so no read of
  // the schema table is open during the writes.
  std::vector<std::string> tables;
  {
    QUORVEL_TRY_ASSIGN(Statement stmt,
                       check_rc(db, prepare(db,
                                            "SELECT name FROM sqlite_master WHERE type='table' AND name GLOB "
                                            "'ot_data__*'")));
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      auto name = column_text(stmt.get(), 0);
      // One unreadable name fails the whole repair rather than leaving a table out unnoticed.
      if (!name) return fail(error_from_result_code(kResultNull));
      tables.emplace_back(*name);
    }
    if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  }
  for (const std::string& table : tables) {
    // The pattern only yields names with the synced prefix, so every name splits.
    auto split = split_data_table_name(table);
    if (!split) continue;
    const std::string& row_type = split->table_name;
    const std::string q = quote_identifier(table);
    // The table's full name goes into the text as a quoted identifier, since SQL cannot bind one,
    // while the row type is bound once and used at both ?1. OR IGNORE passes over rows that are
    // already marked.
    const std::string sql = "\nINSERT OR IGNORE INTO ot_updated_rows(row_type, row_id)\nSELECT ?1, id FROM " + q +
                            "\n  WHERE NOT EXISTS (\n      SELECT 1 FROM ot_oplog\n      WHERE row_type = ?1 "
                            "AND row_id = " +
                            q + ".id\n  );";
    QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, sql)));
    bind_text(stmt.get(), 1, row_type);
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(error_with_message(db, rc));
  }
  return {};
}

// --- ostrel_remove_duplicate_key_encoding ------------------------------------------------------

std::optional<std::string> repair_duplicate_key_encoding(std::string_view key) {
  if (key.size() < 2 || key.back() != '"') return std::nullopt;
  // Find the opening quote of the string literal that ends the key, scanning backwards. A quote
  // preceded by one backslash is escaped; one preceded by two is not (the backslash is).
  enum class Scan { kSeeking, kAfterQuote, kAfterBackslash };
  Scan scan = Scan::kSeeking;
  std::optional<std::size_t> opening;
  std::size_t candidate = 0;
  // The scan starts just before the closing quote. For t/1/"a" it meets the quote at index 4, sees
  // the slash at index 3 and takes 4 as the opening, so the result is t/1/a. For "a" alone the
  // loop ends with no character before the quote to confirm it, and opening stays empty.
  for (std::size_t i = key.size() - 1; i-- > 0 && !opening;) {
    const char c = key[i];
    switch (scan) {
      case Scan::kSeeking:
        if (c == '"') {
          candidate = i;
          scan = Scan::kAfterQuote;
        }
        break;
      case Scan::kAfterQuote:
        if (c != '\\') {
          opening = candidate;
        } else {
          scan = Scan::kAfterBackslash;
        }
        break;
      case Scan::kAfterBackslash:
        if (c == '\\') {
          opening = candidate;
        } else {
          scan = Scan::kSeeking;
        }
        break;
    }
  }
  // A literal that starts at the first character never qualifies.
  if (!opening) return std::nullopt;
  // Only the literal is decoded, and the text before it is kept byte for byte. A tail that is not
  // a valid JSON string counts as nothing to repair, not as an error.
  auto decoded = json::read_document(key.substr(*opening), [](json::Reader& r) { return r.read_string(); });
  if (!decoded) return std::nullopt;
  return std::string(key.substr(0, *opening)) + *decoded;
}

void sql_remove_duplicate_key_encoding(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
    return report_function_error(ctx, "ostrel_remove_duplicate_key_encoding", error_from_result_code(SQLITE_MISMATCH));
  }
  const std::string_view key(reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
                             static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  auto repaired = repair_duplicate_key_encoding(key);
  if (!repaired) {
    // NULL tells the caller that the key needs no repair, so it must not be stored as the new key.
    sqlite3_result_null(ctx);
    return;
  }
  sqlite3_result_text64(ctx, repaired->data(), repaired->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

}  // namespace ostrel::core
