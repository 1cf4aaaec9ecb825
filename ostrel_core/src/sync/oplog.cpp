/*
 * Applies one data line to a bucket: the bucket row is found or created, each operation is applied
 * to ot_oplog in order, and a closing update folds the line's totals into ot_buckets. During the
 * loop the checksum changes gather in two wrapping 32-bit variables, so the bucket's sums are
 * written once per line rather than once per operation. CLEAR is the exception: it writes the
 * bucket row at once and restarts both variables. An error returns in the middle of the line with
 * earlier writes already made, so the caller's transaction has to undo them.
 */
#include "sync/oplog.hpp"

#include <string>

#include "base/try.hpp"
#include "sqlite_util.hpp"
#include "sync/bucket_storage.hpp"

namespace ostrel::core {
namespace {

// The hash is column 1 of the returned rows, and the loop that runs this statement reads it by
// that position.
constexpr std::string_view kReplaceSql =
    "DELETE FROM ot_oplog\n"
    "    WHERE unlikely(ot_oplog.bucket = ?1)\n"
    "    AND ot_oplog.key = ?2\n"
    "RETURNING op_id, hash";
// Whether an operation replaces anything, from the key index alone. The replacement statement
// runs only then: SQLite builds a temporary table for RETURNING at every run, which made it the
// dearest part of storing a line whose rows are new.
constexpr std::string_view kProbeSql =
    "SELECT 1 FROM ot_oplog WHERE unlikely(ot_oplog.bucket = ?1) AND ot_oplog.key = ?2";
// The placeholders are bound by number further down: 1 bucket, 2 op_id, 3 key, 4 row_type, 5
// row_id, 6 data, 7 hash. Reordering the columns means renumbering those binds.
constexpr std::string_view kInsertSql =
    "INSERT INTO ot_oplog(bucket, op_id, key, row_type, row_id, data, hash) VALUES (?, ?, ?, ?, "
    "?, ?, ?)";
constexpr std::string_view kMarkSql = "INSERT OR IGNORE INTO ot_updated_rows(row_type, row_id) VALUES(?1, ?2)";
// Reads the rows that kClearDeleteSql removes, so it has to run first; afterwards nothing would be
// left to mark.
constexpr std::string_view kClearMarkSql =
    "INSERT OR IGNORE INTO ot_updated_rows(row_type, row_id)\n"
    "SELECT row_type, row_id\n"
    "FROM ot_oplog\n"
    "WHERE bucket = ?1";
constexpr std::string_view kClearDeleteSql = "DELETE FROM ot_oplog WHERE bucket = ?1";
// Here ?1 is the checksum and ?2 the bucket id, the reverse of the statements above. The sum may
// be stored negative until kFinishSql masks it: a checksum of 4294967295 is stored as -1, and (-1
// + 0) & 0xffffffff gives 4294967295 again.
constexpr std::string_view kClearBucketSql =
    "UPDATE ot_buckets SET last_applied_op = 0, add_checksum = ?1, op_checksum = 0 WHERE id = ?2";
constexpr std::string_view kFinishSql =
    "UPDATE ot_buckets\n"
    "                SET last_op = ?2,\n"
    "                    add_checksum = (add_checksum + ?3) & 0xffffffff,\n"
    "                    op_checksum = (op_checksum + ?4) & 0xffffffff,\n"
    "                    count_since_last = count_since_last + ?5,\n"
    "                    downloaded_size = downloaded_size + ?6\n"
    "            WHERE id = ?1";

// The cast keeps the bits and changes only the sign: 3000000000 is bound as -1294967296, and
// casting that column back to uint32 yields 3000000000.
int bind_checksum(sqlite3_stmt* stmt, int i, std::uint32_t checksum) {
  return sqlite3_bind_int(stmt, i, static_cast<std::int32_t>(checksum));
}

// "type/id/subkey" ("null" for a missing subkey); empty without type or id.
std::string row_key(const OplogEntry& e) {
  // Type "users", id "42" and no subkey give "users/42/null". The empty key is stored as NULL by
  // the insert, and NULL equals nothing in SQL, so entries without type or id do not replace one
  // another.
  std::string key;
  if (!e.object_type || !e.object_id) return key;
  key.reserve(e.object_type->size() + e.object_id->size() + 8);
  key += *e.object_type;
  key += '/';
  key += *e.object_id;
  key += '/';
  key += e.subkey ? std::string_view(*e.subkey) : std::string_view("null");
  return key;
}

// A CLEAR leaves no rows, so its own checksum becomes the whole of add_checksum and op_checksum
// drops to 0. The caller must zero its running sums afterwards, or operations that preceded the
// CLEAR would be counted again by the closing update.
CoreResult<void> clear_bucket(sqlite3* db, std::int64_t bucket, std::uint32_t checksum) {
  for (std::string_view sql : {kClearMarkSql, kClearDeleteSql}) {
    QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(prepare(db, sql)));
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt.get(), 1, bucket)));
    QUORVEL_TRY(run_to_end(stmt.get()));
  }
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(prepare(db, kClearBucketSql)));
  QUORVEL_TRY(check_rc(bind_checksum(stmt.get(), 1, checksum)));
  QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt.get(), 2, bucket)));
  return run_to_end(stmt.get());
}

}  // namespace

CoreResult<void> insert_oplog_entries(BucketStorage& storage, const DataLine& line, std::size_t size) {
  using Kept = BucketStorage::Kept;
  sqlite3* db = storage.db();
  QUORVEL_TRY_ASSIGN(const auto bucket, upsert_bucket(storage, line.bucket));
  const std::int64_t id = bucket.first;
  // While this holds, a REMOVE marks no row as updated, even if it deletes one. A CLEAR later in
  // the line sets it too.
  bool empty = bucket.second == 0;

  // The kept statements this line runs are reset when it is done, whatever its outcome.
  ResetGuard<BucketStorage::kKeptCount> reset;
  QUORVEL_TRY_ASSIGN(sqlite3_stmt* const replace, check_rc(db, storage.kept(Kept::kReplaceOp, kReplaceSql)));
  // Each statement is registered as soon as it is obtained, so a failure while fetching the next
  // one still resets it.
  reset(replace);
  QUORVEL_TRY_ASSIGN(sqlite3_stmt* const probe, check_rc(db, storage.kept(Kept::kProbeKey, kProbeSql)));
  reset(probe);
  QUORVEL_TRY_ASSIGN(sqlite3_stmt* const insert, check_rc(db, storage.kept(Kept::kInsertOp, kInsertSql)));
  reset(insert);
  QUORVEL_TRY_ASSIGN(sqlite3_stmt* const mark, check_rc(storage.kept(Kept::kMarkRow, kMarkSql)));
  reset(mark);
  // Bindings survive sqlite3_reset, so the bucket id is bound once here and only the other
  // parameters change per entry.
  QUORVEL_TRY(check_rc(sqlite3_bind_int64(replace, 1, id)));
  QUORVEL_TRY(check_rc(sqlite3_bind_int64(probe, 1, id)));
  QUORVEL_TRY(check_rc(sqlite3_bind_int64(insert, 1, id)));

  // Unsigned wrap-around is relied on. Say a PUT with checksum 3 replaces a row of hash 5: add is
  // 5 and op is 0 - 5 + 3 = 4294967294, bound as -2. A stored op_checksum of 5 then becomes 5 - 2
  // = 3, the hash of the row that remains.
  std::uint32_t add = 0;
  std::uint32_t op = 0;
  std::int64_t last_op = 0;
  for (const OplogEntry& e : line.data) {
    last_op = e.op_id;
    switch (e.op) {
      case OpType::kPut:
      case OpType::kRemove: {
        std::string key = row_key(e);
        QUORVEL_TRY(check_rc(bind_text(probe, 2, key)));
        int rc = sqlite3_step(probe);
        const bool held = rc == SQLITE_ROW;
        if (!held && rc != SQLITE_DONE) return fail(error_from_result_code(rc));
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next entry needs this reset.
        QUORVEL_TRY(check_rc(sqlite3_reset(probe)));
        bool replaced = false;
        if (held) {
          QUORVEL_TRY(check_rc(bind_text(replace, 2, key)));
          rc = sqlite3_step(replace);
          for (; rc == SQLITE_ROW; rc = sqlite3_step(replace)) {
            auto hash = static_cast<std::uint32_t>(sqlite3_column_int64(replace, 1));
            // The hash moves from one sum to the other, so replacing a row leaves their total
            // unchanged; only the new operation's checksum alters it.
            add += hash;
            op -= hash;
            if (!empty) replaced = true;
          }
          if (rc != SQLITE_DONE) return fail(error_from_result_code(rc));
          QUORVEL_TRY(check_rc(sqlite3_reset(replace)));
        }
        if (e.op == OpType::kRemove) {
          // A row is marked only when this entry really deleted something from a bucket not
          // counted as empty. A PUT marks nothing here.
          if (replaced && e.object_type && e.object_id) {
            QUORVEL_TRY(check_rc(bind_text(mark, 1, *e.object_type)));
            QUORVEL_TRY(check_rc(bind_text(mark, 2, *e.object_id)));
            QUORVEL_TRY(run_to_end(mark));
          }
          add += e.checksum;
          break;
        }
        sqlite3_stmt* s = insert;
        QUORVEL_TRY(check_rc(sqlite3_bind_int64(s, 2, e.op_id)));
        QUORVEL_TRY(check_rc(key.empty() ? sqlite3_bind_null(s, 3) : bind_text(s, 3, key)));
        if (e.object_type && e.object_id) {
          QUORVEL_TRY(check_rc(bind_text(s, 4, *e.object_type)));
          QUORVEL_TRY(check_rc(bind_text(s, 5, *e.object_id)));
        } else {
          QUORVEL_TRY(check_rc(sqlite3_bind_null(s, 4)));
          QUORVEL_TRY(check_rc(sqlite3_bind_null(s, 5)));
        }
        QUORVEL_TRY(check_rc(e.data ? bind_text(s, 6, *e.data) : sqlite3_bind_null(s, 6)));
        QUORVEL_TRY(check_rc(bind_checksum(s, 7, e.checksum)));
        QUORVEL_TRY(run_to_end(s));
        op += e.checksum;
        break;
      }
      case OpType::kMove: add += e.checksum; break;
      case OpType::kClear:
        QUORVEL_TRY(clear_bucket(db, id, e.checksum));
        // For PUT, CLEAR, PUT only the last PUT reaches the closing sums; the first one's row is
        // deleted and the CLEAR's checksum is already in the bucket row.
        add = 0;
        op = 0;
        empty = true;
        break;
    }
  }

  // Without entries last_op is still 0 and would overwrite the bucket's position, so the update is
  // skipped, and the line's size is not counted either.
  if (!line.data.empty()) {
    QUORVEL_TRY_ASSIGN(sqlite3_stmt* const s, check_rc(storage.kept(Kept::kFinishLine, kFinishSql)));
    reset(s);
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(s, 1, id)));
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(s, 2, last_op)));
    QUORVEL_TRY(check_rc(bind_checksum(s, 3, add)));
    QUORVEL_TRY(check_rc(bind_checksum(s, 4, op)));
    QUORVEL_TRY(check_rc(sqlite3_bind_int(s, 5, static_cast<std::int32_t>(line.data.size()))));
    QUORVEL_TRY(check_rc(sqlite3_bind_int64(s, 6, static_cast<std::int64_t>(size))));
    QUORVEL_TRY(run_to_end(s));
  }
  return {};
}

}  // namespace ostrel::core
