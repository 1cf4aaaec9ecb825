// The engine's operations (fault_scenarios.hpp) under failing writes, syncs and allocations, at
// every step: for N = 1, 2, 3, ... the Nth call of the kind fails (that call alone, or that call
// and every later one), until N passes the number of calls the operation makes. After a failed
// operation the error must come back from the SQL call with the fault's own code, the database
// must pass its integrity check and hold exactly what it held before the transaction, every
// bucket's stored checksum must equal the sum of its operations', SQLite must have got back every
// allocation, and the operation must succeed when run again on the same connection. A run that
// succeeds although the fault was reached (SQLite absorbs some) must leave exactly what a run
// without faults leaves.
#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "fault_harness.hpp"
#include "fault_scenarios.hpp"
#include "test_support/ostrel_core/faults.hpp"
#include "test_support/scratch_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory stays poisoned for the next 64 MB of frees rather than the default 256 MB: four times
// what the largest step frees (a down migration's step, about 16 MB), so that no step's freed memory
// is handed out again within that step or the next few. Each case runs in a process of its own, and
// the default's 256 MB of fresh pages cost the short cases more than their steps do.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=64"; }
#endif

namespace ostrel::core::testing {
namespace {

using test_support::ArmedFault;
using test_support::fault_kind_name;
using test_support::FaultKind;
using test_support::FaultReport;
using test_support::install_sqlite_faults;

struct Journal {
  const char* name;
  // Sets the journal mode of the new database file; WAL stays with the file.
  const char* mode;
  // Run on every connection before anything else.
  std::vector<std::string> connection;
};

// WAL, as the sync client opens its databases; and the rollback journal with a small page cache,
// where writes reach the files while the engine's statements run and not only at COMMIT.
const Journal kWal{"wal", "PRAGMA journal_mode=WAL", {}};
const Journal kRollback{"rollback", "PRAGMA journal_mode=DELETE", {"PRAGMA cache_size=10"}};

struct Mode {
  FaultKind kind;
  bool persistent;
};

void PrintTo(const Journal& journal, std::ostream* out) { *out << journal.name; }
void PrintTo(const Mode& mode, std::ostream* out) {
  *out << fault_kind_name(mode.kind) << (mode.persistent ? " (persistent)" : "");
}

// The code a failed operation must report for each kind of fault.
bool is_expected_code(FaultKind kind, int code) {
  switch (kind) {
    case FaultKind::kWrite: return code == SQLITE_IOERR_WRITE || code == SQLITE_IOERR_TRUNCATE;
    case FaultKind::kSync: return code == SQLITE_IOERR_FSYNC;
    case FaultKind::kAllocation: return code == SQLITE_NOMEM;
    case FaultKind::kPowerCut: return false;  // no mode of these loops: the power-cut tests are the client's
  }
  return false;
}

// The names in ostrel_update_hooks('get')'s answer, a JSON array of plain names.
std::set<std::string> table_names(const std::string& answer) {
  std::set<std::string> names;
  for (std::size_t at = answer.find('"'); at != std::string::npos; at = answer.find('"', at)) {
    const std::size_t end = answer.find('"', at + 1);
    if (end == std::string::npos) break;
    names.insert(answer.substr(at + 1, end - at - 1));
    at = end + 1;
  }
  return names;
}

struct Reference {
  std::string before;  // the database content when the operation starts
  std::string after;   // and after it ran without faults
  std::string updated_tables;
  int calls = 0;  // calls of the fault's kind that the operation makes
};

struct LoopSummary {
  int calls = 0;     // calls of the kind that the operation makes
  int steps = 0;     // values of N that made a call fail
  int failed = 0;    // of those, the runs where the operation failed
  int absorbed = 0;  // and the runs where SQLite absorbed the fault and the operation succeeded
  std::map<int, int> codes;
};

// An ordinary run breaks every call of a loop of up to kEveryStepLimit calls: the write and sync
// loops, and the allocations of a data line or a checkpoint line. Longer loops (the migrations
// make over 10000 allocations) get about kSpreadSteps values of N spread evenly over them, the
// first and the last call among them; OSTREL_FAULT_EVERY_STEP=1 (the tests labelled slow) runs
// every one.
constexpr int kEveryStepLimit = 600;
constexpr int kSpreadSteps = 300;

// The values of N for an operation that makes `calls` calls of the fault's kind, then calls + 1,
// where no fault is reached.
std::vector<int> schedule(int calls) {
  const char* every = std::getenv("OSTREL_FAULT_EVERY_STEP");
  const bool all = (every != nullptr && std::string_view(every) == "1") || calls <= kEveryStepLimit;
  const int stride = all ? 1 : (calls + kSpreadSteps - 1) / kSpreadSteps;
  std::vector<int> out;
  for (int n = 1; n <= calls; n += stride) out.push_back(n);
  if (!out.empty() && out.back() != calls) out.push_back(calls);
  out.push_back(calls + 1);
  return out;
}

class CoreFaultLoop : public ::testing::TestWithParam<std::tuple<std::size_t, Journal, Mode>> {
 protected:
  static void SetUpTestSuite() {
    // Each run frees all its connection's memory at once; glibc would give it back to the kernel
    // and fault it in again at the next run, which costs more than the run itself here.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    ASSERT_EQ(install_sqlite_faults(), SQLITE_OK);
  }

  void SetUp() override {
    const auto& [index, journal, mode] = GetParam();
    scenario_ = &fault_scenarios().at(index);
    journal_ = &journal;
    mode_ = mode;
    base_ = folder_ / "base.db";
    work_ = folder_ / "work.db";
    FaultDb db(base_);
    ASSERT_EQ(db.run({journal.mode}), std::nullopt);
    auto failure = db.run(scenario_->setup);
    ASSERT_EQ(failure, std::nullopt) << failure->sql << ": " << failure->message;
  }

  // Opens a fresh copy of the base database and runs the scenario's prelude.
  std::unique_ptr<FaultDb> open_copy() {
    copy_database(base_, work_);
    auto db = std::make_unique<FaultDb>(work_);
    std::vector<std::string> statements = journal_->connection;
    statements.push_back("SELECT ostrel_update_hooks('install')");
    statements.insert(statements.end(), scenario_->prelude.begin(), scenario_->prelude.end());
    // The tables the prelude changed are not the operation's.
    statements.push_back("SELECT ostrel_update_hooks('get')");
    auto failure = db->run(statements);
    EXPECT_EQ(failure, std::nullopt) << failure->sql << ": " << failure->message;
    return db;
  }

  // The operation without faults, counting the calls a fault could break.
  Reference reference() {
    Reference r;
    {
      // Read on a connection of its own: reading the whole database first would change what
      // the operation's connection allocates.
      auto db = open_copy();
      r.before = database_content(*db);
    }
    auto db = open_copy();
    ArmedFault counting({mode_.kind, std::numeric_limits<int>::max(), false});
    auto failure = db->run(scenario_->operation);
    r.calls = counting.disarm().calls;
    EXPECT_EQ(failure, std::nullopt) << failure->sql << ": " << failure->message;
    EXPECT_EQ(db->rows(scenario_->effect_query), scenario_->effect);
    expect_sound(*db, "without faults");
    r.after = database_content(*db);
    r.updated_tables = db->scalar("SELECT ostrel_update_hooks('get')");
    EXPECT_EQ(db->close(), SQLITE_OK);
    return r;
  }

  // The checks that hold after every run, failed or not.
  void expect_sound(FaultDb& db, const std::string& when) {
    EXPECT_EQ(db.scalar("PRAGMA integrity_check"), "ok") << when;
    // Only buckets with ids (version 5 on) keep their operation checksum beside the operations.
    if (db.scalar("SELECT count(*) FROM pragma_table_info('ot_buckets') WHERE name = 'id'") == "1") {
      EXPECT_EQ(bucket_sum_mismatches(db), "") << when;
    }
  }

  // After a failed operation: the failure, the database, and the same operation run again.
  void check_failure(FaultDb& db, const Reference& ref, const StatementFailure& failure, const std::string& when) {
    EXPECT_TRUE(is_expected_code(mode_.kind, failure.code))
        << when << ": " << failure.sql << " gave " << failure.code << ": " << failure.message;
    if (db.in_transaction()) {
      auto rollback = db.run({"ROLLBACK"});
      EXPECT_EQ(rollback, std::nullopt) << when << ": " << rollback->message;
    }
    expect_sound(db, when);
    EXPECT_EQ(database_content(db), ref.before) << when << ": " << failure.message;

    std::vector<std::string> again = scenario_->retry;
    again.insert(again.end(), scenario_->operation.begin(), scenario_->operation.end());
    auto retried = db.run(again);
    EXPECT_EQ(retried, std::nullopt) << when << ", then again: " << retried->sql << ": " << retried->message;
    expect_sound(db, when + ", then again");
    EXPECT_EQ(database_content(db), ref.after) << when << ", then again";
    // A table the committed retry changed is reported changed. (A COMMIT that failed after the
    // commit hook ran may have had its tables reported too, which costs a refresh.)
    const std::set<std::string> reported = table_names(db.scalar("SELECT ostrel_update_hooks('get')"));
    for (const std::string& table : table_names(ref.updated_tables)) {
      EXPECT_TRUE(reported.contains(table)) << when << ", then again: " << table;
    }
  }

  LoopSummary loop() {
    const Reference ref = reference();
    LoopSummary summary;
    summary.calls = ref.calls;
    for (int n : schedule(ref.calls)) {
      if (HasFailure()) break;
      const std::string when = std::string(fault_kind_name(mode_.kind)) + " fault at call " + std::to_string(n) +
                               " of " + std::to_string(ref.calls);
      const sqlite3_int64 memory_before = sqlite3_memory_used();
      auto db = open_copy();

      ArmedFault fault({mode_.kind, n, mode_.persistent});
      auto failure = db->run(scenario_->operation);
      const FaultReport report = fault.disarm();

      if (n > ref.calls) {
        EXPECT_EQ(report.injected, 0) << when;
        EXPECT_EQ(failure, std::nullopt) << when << ": " << failure->sql << ": " << failure->message;
        EXPECT_EQ(database_content(*db), ref.after) << when;
      } else if (report.injected == 0) {
        ADD_FAILURE() << when << ": the operation made " << report.calls << " calls, fewer than without faults";
      } else if (!failure) {
        ++summary.steps;
        ++summary.absorbed;
        // SQLite survives only the allocation failures it declared survivable (none of the
        // writes or syncs); any other fault that the operation survived was swallowed on the way
        // and its error reported as success.
        EXPECT_TRUE(mode_.kind == FaultKind::kAllocation && report.injected_benign == report.injected)
            << when << ": succeeded past " << report.injected << " failed calls, " << report.injected_benign
            << " of them survivable";
        EXPECT_FALSE(db->in_transaction()) << when;
        expect_sound(*db, when);
        EXPECT_EQ(database_content(*db), ref.after) << when;
      } else {
        ++summary.steps;
        ++summary.failed;
        ++summary.codes[failure->code];
        check_failure(*db, ref, *failure, when);
      }
      EXPECT_EQ(db->close(), SQLITE_OK) << when;
      db.reset();
      // Whatever failed, SQLite got back every allocation the connection made.
      EXPECT_EQ(sqlite3_memory_used(), memory_before) << when;
    }
    return summary;
  }

  test_support::ScratchDir folder_{"ostrel-faults"};
  const Scenario* scenario_ = nullptr;
  const Journal* journal_ = nullptr;
  Mode mode_{};
  std::filesystem::path base_;
  std::filesystem::path work_;
};

TEST_P(CoreFaultLoop, EveryStepFailsCleanlyAndTheRetrySucceeds) {
  const LoopSummary summary = loop();
  std::string codes;
  for (const auto& [code, count] : summary.codes) {
    codes += std::to_string(code) + "x" + std::to_string(count) + " ";
  }
  std::printf("%s/%s/%s%s: %d of %d calls broken: %d failed, %d absorbed; codes %s\n", scenario_->name, journal_->name,
              fault_kind_name(mode_.kind), mode_.persistent ? "/persistent" : "", summary.steps, summary.calls,
              summary.failed, summary.absorbed, codes.c_str());
  RecordProperty("steps", summary.steps);
  // Every loop reaches the fault at least once: an operation that no fault can reach tests nothing.
  EXPECT_GT(summary.steps, 0);
}

std::string case_name(const ::testing::TestParamInfo<CoreFaultLoop::ParamType>& info) {
  const auto& [index, journal, mode] = info.param;
  return std::string(fault_scenarios().at(index).name) + "_" + journal.name + "_" + fault_kind_name(mode.kind) +
         (mode.persistent ? "_persistent" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CoreFaultLoop,
    ::testing::Combine(::testing::Range<std::size_t>(0, fault_scenarios().size()), ::testing::Values(kWal, kRollback),
                       ::testing::Values(Mode{FaultKind::kWrite, false}, Mode{FaultKind::kWrite, true},
                                         Mode{FaultKind::kSync, false}, Mode{FaultKind::kAllocation, false},
                                         Mode{FaultKind::kAllocation, true})),
    case_name);

}  // namespace
}  // namespace ostrel::core::testing
