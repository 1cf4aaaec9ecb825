// Starting a test's helper program and seeing how it ended, for the tests that watch a whole
// process exit (the runtime's and the HTTP client's exit tests).
//
//   const ChildOutcome out = run_child(HTTP_EXIT_CHILD, {"busy-tls"});
//   EXPECT_TRUE(out.clean_exit()) << describe_status(out.status) << "\n" << out.errors;
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace base_test {

struct ChildOutcome {
  int status = -1;  // as waitpid gives it; -1 when the child could not be started
  std::chrono::steady_clock::duration took{};
  // What the child wrote to stderr. A sanitizer's report can be all there is: the exiting main
  // thread may end the process before the reporting thread aborts it.
  std::string errors;

  // Exit status 0 and nothing on stderr.
  bool clean_exit() const;
};

// Runs `path` with `arguments` to its end, its stderr captured.
ChildOutcome run_child(const std::string& path, const std::vector<std::string>& arguments);

// "exit status 3", "signal 6".
std::string describe_status(int status);

}  // namespace base_test
