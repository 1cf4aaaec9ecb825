// The engine operations that the fault-injection tests break at every step: a data line, a
// checkpoint line that drops a bucket, checkpoint_complete with its apply, local writes through
// the generated views, a schema installation, and the migrations (init on a fresh, a version-4 and
// a down-migrated database, and a down migration).
//
// Each runs the way the sync client runs it, one call to one transaction, on a database file that
// a scenario's set-up built before any fault is armed.
#pragma once

#include <string>
#include <vector>

namespace ostrel::core::testing {

struct Scenario {
  const char* name;
  // Builds the database the operation starts from (once per test, through the fault VFS unarmed).
  std::vector<std::string> setup;
  // Runs on every fresh copy of that database before the fault is armed: what the connection has
  // to have done for the operation to mean something (a running sync iteration, say).
  std::vector<std::string> prelude;
  // The transaction under the fault.
  std::vector<std::string> operation;
  // After a failed operation (rolled back): what brings the engine back to where the operation
  // can run again. A failed line ends the sync iteration, so the sync scenarios start a new one.
  std::vector<std::string> retry;
  // A query whose rows tell that the operation did its work, and those rows after a run
  // without faults.
  std::string effect_query;
  std::vector<std::vector<std::string>> effect;
};

// The operations, in a fixed order.
const std::vector<Scenario>& fault_scenarios();

}  // namespace ostrel::core::testing
