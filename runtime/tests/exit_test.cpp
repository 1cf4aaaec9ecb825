// The process's exit while the runtime is busy: it ends cleanly, and in bounded time
// even when a handler or a blocking job never returns, or a destructor that exit runs
// still asks the stopped runtime for work.
//
// Each case starts runtime_exit_child (see exit_child.cpp) many times, because the
// fault it guards against is a race: a handler reaching a static object that exit has
// already destroyed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ostream>
#include <string>

#include "base_test/child_process.hpp"

namespace {

using base_test::describe_status;
using base_test::run_child;

struct ExitCase {
  const char* mode;
  int runs;
  // nullptr: the child must exit with status 0 and write nothing to stderr. Else it
  // must die of SIGABRT having written this.
  const char* fatal_message;
  // Generous: a clean exit waits a couple of seconds at most for what is stuck. (A
  // child that hangs is ended by its own alarm after 30 s.)
  std::chrono::seconds limit;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.mode << " x" << c.runs; }

class RuntimeExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(RuntimeExitTest, EndsAsExpectedEveryTime) {
  const ExitCase& c = GetParam();
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < c.runs; ++i) {
    const base_test::ChildOutcome out = run_child(RUNTIME_EXIT_CHILD, {c.mode});
    const bool as_expected = c.fatal_message == nullptr ? out.clean_exit()
                                                        : WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGABRT &&
                                                              out.errors.find(c.fatal_message) != std::string::npos;
    EXPECT_LT(out.took, c.limit) << "run " << i << " took too long to exit";
    if (!as_expected && failed++ == 0) {
      first_failure = "run " + std::to_string(i) + ": " + describe_status(out.status) + "\n" + out.errors;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << c.runs << " runs did not end as expected; first " << first_failure;
}

INSTANTIATE_TEST_SUITE_P(Modes, RuntimeExitTest,
                         ::testing::Values(ExitCase{"errors", 30, nullptr, std::chrono::seconds(20)},
                                           ExitCase{"stuck", 3, nullptr, std::chrono::seconds(20)},
                                           ExitCase{"late-block-on", 3,
                                                    "block_on called after the runtime stopped for exit",
                                                    std::chrono::seconds(20)}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
