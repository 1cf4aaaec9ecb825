// Fault injection for tests that run real SQLite databases: a VFS that fails the Nth write or sync,
// and an allocator that fails the Nth allocation, each counted from the moment it is armed.
//
// The VFS is a shim over the process's default VFS (unix), registered as kFaultVfsName; it passes
// every call through until a fault is armed. The allocator wraps SQLite's default allocator. Both
// are put in place by install_sqlite_faults(), once, before anything else touches SQLite.
//
//   ASSERT_EQ(install_sqlite_faults(), SQLITE_OK);          // e.g. in a test suite's set-up
//   sqlite3_open_v2(path, &db, flags, kFaultVfsName);
//   for (int n = 1;; ++n) {
//     ArmedFault fault({FaultKind::kWrite, n});
//     rc = sqlite3_exec(db, "BEGIN; ...; COMMIT", nullptr, nullptr, nullptr);
//     const FaultReport report = fault.disarm();
//     if (report.injected == 0) break;                      // ran to the end without the fault
//     ...                                                   // check the failure and the database
//   }
//
// One fault is armed at a time, for the whole process. Only connections opened with the fault VFS
// see I/O faults; allocation faults reach every SQLite allocation of the process (and only
// SQLite's: operator new is not affected), so arm them only around the operation under test.
//
// A power cut keeps only what was synced. While one is armed, the VFS remembers, per file, what
// every write and truncation since that file's last sync replaced; after the Nth write, truncation
// or sync the power goes, and every later one fails. Once the test has closed its connections,
// restore_after_power_cut() puts each file back as it was at its last sync (the -wal and the
// rollback journal alike) and fills each database's -shm with junk: SQLite never syncs it, and
// the first connection to open the database after a crash rebuilds it from the WAL.
//
//   for (int n = 1;; ++n) {
//     ArmedFault cut({FaultKind::kPowerCut, n});
//     bool reported = run_transaction(db) == SQLITE_OK;
//     const FaultReport report = cut.disarm();
//     close(db);
//     restore_after_power_cut();
//     if (report.injected == 0) break;                      // the power stayed on to the end
//     ...                                                   // open again: was `reported` kept?
//   }
#pragma once

#include <sqlite3.h>

namespace test_support {

inline constexpr const char* kFaultVfsName = "ostrel_fault";

enum class FaultKind {
  kWrite,       // xWrite fails with SQLITE_IOERR_WRITE, xTruncate with SQLITE_IOERR_TRUNCATE
  kSync,        // xSync fails with SQLITE_IOERR_FSYNC
  kAllocation,  // xMalloc and xRealloc return null
  // The power goes right after the Nth xWrite, xTruncate or xSync has done its work: every later
  // one fails (SQLITE_IOERR_WRITE, _TRUNCATE, _FSYNC; xDelete SQLITE_IOERR_DELETE) and does nothing.
  kPowerCut,
};

const char* fault_kind_name(FaultKind kind);

struct FaultPlan {
  FaultKind kind = FaultKind::kWrite;
  // The first call of the kind to fail, counting from 1 at arming.
  int countdown = 1;
  // Whether every later call of the kind fails too (until disarmed), or only that one.
  bool persistent = false;
};

struct FaultReport {
  int calls = 0;     // calls of the armed kind seen while armed
  int injected = 0;  // of those, how many were made to fail
  // Of the failed allocations, those made inside a region where SQLite declared a failure
  // survivable (its "benign" allocations): a statement may still succeed after those.
  int injected_benign = 0;
};

// Wraps SQLite's default allocator, turns the connections' lookaside allocator off (so that every
// allocation can be made to fail) and registers the fault VFS (not as the default). Returns
// SQLite's code; later calls do nothing and return the first call's.
// REQUIRES: no connection is open and SQLite was not used before the first call, or was shut
// down since (sqlite3_config only works before sqlite3_initialize).
int install_sqlite_faults();

// Whether a sync that does not fail reaches the disk. Off at first: the tests cut no power, and a
// real fsync at every commit makes a loop over thousands of runs take minutes. SQLite calls xSync
// all the same, so the sync faults reach the same places either way.
void set_fault_vfs_durable(bool durable);

// Makes the fault VFS the process's default VFS, for code under test that opens its own connections.
// REQUIRES: install_sqlite_faults() succeeded.
int make_fault_vfs_default();

// After a power cut: every file written since the cut was armed goes back to its content at its
// last sync (or at arming), each database's -shm is overwritten with junk, and the power is on
// again. A file deleted while the power was on counts as deleted. Disarming leaves the power off,
// so that closing the connections (which checkpoints) writes nothing; without a cut this does
// nothing.
// REQUIRES: no connection through the fault VFS is open; the fault is disarmed.
void restore_after_power_cut();

// Arms `plan`, replacing any armed fault, and clears the counts (a power cut: from here on, the
// files count as synced).
// REQUIRES: install_sqlite_faults() succeeded; plan.countdown >= 1.
void arm_fault(const FaultPlan& plan);
// The counts since arming.
FaultReport fault_report();
// Disarms and returns the counts since arming.
FaultReport disarm_fault();

// Arms for a scope, so that a test that stops early leaves no fault armed for the next one.
class ArmedFault {
 public:
  explicit ArmedFault(const FaultPlan& plan) { arm_fault(plan); }
  ~ArmedFault() { disarm_fault(); }
  ArmedFault(const ArmedFault&) = delete;
  ArmedFault& operator=(const ArmedFault&) = delete;

  // Disarms now (before the checks that must not meet the fault) and gives the counts.
  FaultReport disarm() { return disarm_fault(); }
};

}  // namespace test_support
