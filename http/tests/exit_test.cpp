// The process's exit while HTTP clients that are never released are busy: it ends cleanly and in
// bounded time, their agents no longer inside curl or OpenSSL while exit tears OpenSSL down; and a
// client that exit destroys itself still stops as usual.
//
// Each case starts http_exit_child (see exit_child.cpp) many times, because what it guards against
// is a race at exit.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "base_test/child_process.hpp"

namespace {

struct ExitCase {
  const char* mode;
  int runs;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.mode << " x" << c.runs; }

class HttpExitTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(HttpExitTest, EndsCleanlyEveryTime) {
  const ExitCase& c = GetParam();
  int failed = 0;
  std::string first_failure;
  for (int i = 0; i < c.runs; ++i) {
    const base_test::ChildOutcome out = base_test::run_child(HTTP_EXIT_CHILD, {c.mode});
    // The agents park within a turn of their loop; exit waits two seconds at most for one.
    EXPECT_LT(out.took, std::chrono::seconds(20)) << "run " << i << " took too long to exit";
    if (!out.clean_exit() && failed++ == 0) {
      first_failure = "run " + std::to_string(i) + ": " + base_test::describe_status(out.status) + "\n" + out.errors;
    }
  }
  EXPECT_EQ(failed, 0) << failed << " of " << c.runs << " runs did not end cleanly; first " << first_failure;
}

INSTANTIATE_TEST_SUITE_P(Modes, HttpExitTest, ::testing::Values(ExitCase{"busy-tls", 12}, ExitCase{"static", 5}),
                         [](const auto& param_info) {
                           std::string name = param_info.param.mode;
                           return name == "busy-tls" ? std::string("busy_tls") : name;
                         });

}  // namespace
