// The process's exit while the runtime is busy: it ends cleanly, and in bounded time
// even when a handler or a blocking job never returns, or a destructor that exit runs
// still asks the stopped runtime for work.
//
// Each case starts runtime_exit_child (see exit_child.cpp) many times, because the
// fault it guards against is a race: a handler reaching a static object that exit has
// already destroyed.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Outcome {
  int status = 0;
  Clock::duration took{};
  // What the child wrote to stderr. A sanitizer's report can be all there is: the
  // exiting main thread may end the process before the reporting thread aborts it.
  std::string errors;
};

Outcome run_child(const std::string& mode) {
  const std::string path = RUNTIME_EXIT_CHILD;
  std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(mode.c_str()), nullptr};
  std::FILE* err = std::tmpfile();
  if (err == nullptr) {
    ADD_FAILURE() << "no temporary file for the child's stderr";
    return {-1, {}, {}};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome out;
  if (spawned != 0) {
    ADD_FAILURE() << "could not start " << path;
    out.status = -1;
  } else {
    if (waitpid(pid, &out.status, 0) != pid) ADD_FAILURE() << "waitpid failed";
    out.took = Clock::now() - start;
    std::rewind(err);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, err)) out.errors.append(buffer, n);
  }
  std::fclose(err);
  return out;
}

std::string describe(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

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
    const Outcome out = run_child(c.mode);
    const bool as_expected =
        c.fatal_message == nullptr
            ? WIFEXITED(out.status) && WEXITSTATUS(out.status) == 0 && out.errors.empty()
            : WIFSIGNALED(out.status) && WTERMSIG(out.status) == SIGABRT &&
                  out.errors.find(c.fatal_message) != std::string::npos;
    EXPECT_LT(out.took, c.limit) << "run " << i << " took too long to exit";
    if (!as_expected && failed++ == 0) {
      first_failure = "run " + std::to_string(i) + ": " + describe(out.status) + "\n" + out.errors;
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
