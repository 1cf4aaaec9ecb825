// Comparing a checkpoint with the stored bucket sums, and what follows from the comparison.
#include <cstdio>

#include "base/try.hpp"
#include "json/writer.hpp"
#include "sqlite_util.hpp"
#include "sync/checkpoint.hpp"

namespace ostrel::core {
namespace {

// Yields the two stored parts of a bucket's sum, or no row when the bucket is not stored.
constexpr std::string_view kChecksumSql =
    "\nSELECT\n"
    "    ot_buckets.add_checksum as add_checksum,\n"
    "    ot_buckets.op_checksum as oplog_checksum\n"
    "FROM ot_buckets WHERE name = ?;";
constexpr std::string_view kLastOpSql = "UPDATE ot_buckets SET last_op = ? WHERE name = ?";
constexpr std::string_view kCountSql = "UPDATE ot_buckets SET count_since_last = 0, count_at_last = ? WHERE name = ?";
constexpr std::string_view kLastSeenKey = "last_seen_checkpoint_request_id";

// A lower number is a more urgent priority. With `partial` at 1, buckets of priority 0 and 1 are
// in scope and those of 2 are not; without it, each bucket is.
bool in_scope(const OwnedBucketChecksum& b, std::optional<std::int32_t> partial) {
  return !partial || b.priority <= *partial;
}

// Pads to eight digits, so 255 becomes 0x000000ff. The result is ten characters plus the
// terminator, which fits the buffer.
void append_hex(std::string& out, std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  out += buf;
}

}  // namespace

// A line may leave out the priority; the default is filled in here, so later code such as in_scope
// can compare it directly.
OwnedBucketChecksum to_owned_bucket_checksum(const BucketChecksum& line) {
  return OwnedBucketChecksum{line.bucket, line.checksum, line.priority.value_or(kDefaultBucketPriority), line.count,
                             line.subscriptions};
}

CoreResult<std::vector<ChecksumMismatch>> find_checksum_mismatches(
    sqlite3* db, const std::map<std::string, OwnedBucketChecksum>& buckets, std::optional<std::int32_t> partial) {
  std::vector<ChecksumMismatch> failures;
  QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(prepare(db, kChecksumSql)));
  for (const auto& [name, bucket] : buckets) {
    if (!in_scope(bucket, partial)) continue;
    QUORVEL_TRY(check_rc(bind_text(stmt.get(), 1, name)));
    // These are reset for each bucket. One without a row keeps 0 + 0, so it matches only an
    // expected checksum of 0.
    std::uint32_t add = 0;
    std::uint32_t op = 0;
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_ROW) {
      add = static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 0));
      op = static_cast<std::uint32_t>(sqlite3_column_int64(stmt.get(), 1));
    } else if (rc != SQLITE_DONE) {
      return fail(error_from_result_code(rc));
    }
    // The sum wraps at 32 bits: 0xffffffff + 0x00000002 gives 0x00000001.
    if (static_cast<std::uint32_t>(add + op) != bucket.checksum)
      failures.push_back(ChecksumMismatch{name, bucket.checksum, op, add});
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // happen before the next bucket.
    QUORVEL_TRY(check_rc(sqlite3_reset(stmt.get())));
  }
  return failures;
}

// One failure reads, for example, "b (expected 0x00000005, got 0x00000003 = 0x00000001 (op) +
// 0x00000002 (add))".
std::string describe_validation_result(const std::vector<ChecksumMismatch>& failures) {
  if (failures.empty()) return "Valid checkpoint result";
  std::string out = "Checksums didn't match, failed for: ";
  bool first = true;
  for (const ChecksumMismatch& f : failures) {
    if (!first) out += ", ";
    first = false;
    out += f.bucket;
    out += " (expected ";
    append_hex(out, f.expected);
    out += ", got ";
    append_hex(out, f.op_checksum + f.add_checksum);
    out += " = ";
    append_hex(out, f.op_checksum);
    out += " (op) + ";
    append_hex(out, f.add_checksum);
    out += " (add))";
  }
  return out;
}

// Priority 1 with buckets a and b gives {"priority":1,"buckets":["a","b"]}.
std::string write_partial_apply_parameter(std::int32_t priority, const std::vector<std::string>& names) {
  json::Writer w;
  w.begin_object().key("priority").integer(priority).key("buckets").begin_array();
  for (const std::string& n : names) w.string(n);
  w.end_array().end_object();
  return w.str();
}

// Runs in a fixed order: compare sums, record last_op, apply local changes, then reset the
// counters. A mismatch deletes the failing buckets and ends the call before anything is applied.
CoreResult<ValidationOutcome> validate_checkpoint(const BucketStorage& storage, ConnectionState& state,
                                                  const TargetCheckpoint& target, std::optional<std::int32_t> partial,
                                                  const std::vector<RawTable>& raw_tables) {
  sqlite3* db = storage.db();
  QUORVEL_TRY_ASSIGN(std::vector<ChecksumMismatch> failures, find_checksum_mismatches(db, target.buckets, partial));
  if (!failures.empty()) {
    std::vector<std::string> names;
    names.reserve(failures.size());
    // The names are copied because `failures` is moved into the result afterwards.
    for (const ChecksumMismatch& f : failures) names.push_back(f.bucket);
    QUORVEL_TRY(delete_buckets(db, names));
    return ValidationOutcome(ValidationFailed{std::move(failures)});
  }

  // Collects the names in scope, in the map's order, for the partial apply parameter.
  std::vector<std::string> scope;
  {
    QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, kLastOpSql)));
    for (const auto& [name, bucket] : target.buckets) {
      if (!in_scope(bucket, partial)) continue;
      scope.push_back(name);
      QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt.get(), 1, target.last_op_id)));
      QUORVEL_TRY(check_rc(bind_text(stmt.get(), 2, name)));
      QUORVEL_TRY(run_to_end(stmt.get()));
    }
  }
  // Only a complete checkpoint records its request id; a partial one leaves the stored value
  // alone.
  if (!partial && target.write_checkpoint) QUORVEL_TRY(write_kv_integer(db, kLastSeenKey, *target.write_checkpoint));
  QUORVEL_TRY_ASSIGN(const std::int64_t now, now_micros(storage));

  ApplyRequest request{&state, db, &raw_tables, std::nullopt, 0, now};
  if (partial) {
    request.partial_arguments = write_partial_apply_parameter(*partial, scope);
    request.partial_priority = *partial;
  }
  QUORVEL_TRY_ASSIGN(const bool applied, apply_local_changes(request));
  // By now last_op, and possibly the request id, have been written, but the counters have not been
  // touched.
  if (!applied) return ValidationOutcome(ValidationBlocked{});

  // The counters restart only after a complete apply. A bucket announced with 11 operations gets
  // count_at_last 11 and count_since_last 0; one without a count keeps its old counters.
  if (!partial) {
    QUORVEL_TRY_ASSIGN(Statement stmt, check_rc(db, prepare(db, kCountSql)));
    for (const auto& [name, bucket] : target.buckets) {
      if (!bucket.count) continue;
      QUORVEL_TRY(check_rc(sqlite3_bind_int64(stmt.get(), 1, *bucket.count)));
      QUORVEL_TRY(check_rc(bind_text(stmt.get(), 2, name)));
      QUORVEL_TRY(run_to_end(stmt.get()));
    }
  }
  // Reports the same time that was handed to apply_local_changes.
  return ValidationOutcome(ValidationApplied{now});
}

}  // namespace ostrel::core
