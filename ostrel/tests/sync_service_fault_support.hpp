// What the sync client's fault tests against the development back end share: a test that runs
// itself again in a child process (under `unshare -rn` for a private network, or alone so that the
// process's memory figures are its own), shell commands for the network's set-up, and the
// process's own memory readings.
//
//   TEST_F(SyncServiceChildTest, Something) {
//     if (!in_child()) return expect_child_passes(run_in_child({}));
//     ... the test itself, in a process of its own ...
//   }
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/ostrel/sync_service_fixture.hpp"

extern char** environ;

namespace ostrel::client::testing {

// Set in a child's environment to the name of the one test it is to run.
inline constexpr const char* kChildTestVariable = "OSTREL_FAULT_TEST_CHILD";

// Sanitizers multiply memory and time; the bounds that hold without them say so where they differ.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// The environment of a child whose resident memory is measured: the address sanitizer keeps freed
// blocks resident in its quarantine (256 MiB by default), which would count every buffer the client
// has already let go.
inline std::vector<std::string> memory_measuring_env() {
  std::vector<std::string> env;
  if (kAddressSanitizer) {
    const char* options = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (options && *options ? std::string(options) + ":" : "") +
                  "quarantine_size_mb=0");
  }
  return env;
}

inline std::string current_test_name() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

struct ChildRun {
  int exit_status = -1;  // 128 + the signal's number when a signal ended it; -1 when it never ran
  std::string output;    // its standard output and error, interleaved
  std::string failure;   // why it could not be run or waited for
};

// Runs this executable again under `prefix` (a command and its arguments, or none) with only the
// current test selected and kChildTestVariable naming it, and the environment's `more_env` ("NAME=value",
// replacing a variable of that name); gives its output once it has ended, or kills it after `limit`.
inline ChildRun run_in_child(const std::vector<std::string>& prefix, std::chrono::seconds limit,
                             const std::vector<std::string>& more_env = {}) {
  ChildRun run;
  std::error_code error;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) {
    run.failure = "cannot find this executable: " + error.message();
    return run;
  }
  const std::string test = current_test_name();
  std::vector<std::string> args = prefix;
  args.push_back(self);
  args.push_back("--gtest_filter=" + test);
  std::vector<std::string> env;
  std::vector<std::string> given = more_env;
  given.push_back(std::string(kChildTestVariable) + "=" + test);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = std::string_view(*e).substr(0, std::string_view(*e).find('='));
    const bool replaced = std::any_of(given.begin(), given.end(), [&](const std::string& g) {
      return std::string_view(g).substr(0, g.find('=')) == name;
    });
    if (!replaced) env.emplace_back(*e);
  }
  env.insert(env.end(), given.begin(), given.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    run.failure = std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned);
    return run;
  }
  const auto end = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
      run.failure = "the child ran longer than " + std::to_string(limit.count()) + " s and was killed";
    }
    pollfd p{out[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The child's output is shown either way, so its figures reach the outer run's log.
inline void expect_child_passes(const ChildRun& run) {
  std::cout << "---- the child's run ----\n" << run.output << "---- end of the child's run ----" << std::endl;
  ASSERT_TRUE(run.failure.empty()) << run.failure;
  EXPECT_EQ(run.exit_status, 0);
  // A filter that matched nothing, or a test that skipped, also ends with 0.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << "the child did not run its test";
}

// Runs `command` through sh; its exit status (-1 when it could not be run).
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"), or nullopt.
inline std::optional<long long> proc_status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':') {
      return std::atoll(line.c_str() + field.size() + 1);
    }
  }
  return std::nullopt;
}

// A SyncServiceTest whose tests run again in a child of their own: the outer run starts no back end
// (the child may need its network set up before it starts one).
class SyncServiceChildTest : public test_support::SyncServiceTest {
 protected:
  void SetUp() override { DatabaseTest::SetUp(); }

  static bool in_child() {
    const char* name = std::getenv(kChildTestVariable);
    return name != nullptr && name == current_test_name();
  }

  // Opens the generated data set's schema with the client's HTTP options given.
  void open_generated_with(http::ClientOptions http_options) {
    close();
    auto pool = open_connection_pool(path());
    ASSERT_TRUE(pool) << pool.error().display();
    pool_ = *pool;
    SyncEnvironment environment(make_http_client(http_options), *pool, runtime_timer());
    database_.emplace(new_sync_database(std::move(environment), schema_from_json(test_support::kGeneratedSchema)));
    spawn_sync_actors(create_sync_actors(*database_));
  }
};

}  // namespace ostrel::client::testing
