/*
 * Starts the application with replaced steps and checks how the process ends. Each test takes
 * quiet_steps(), swaps the steps it looks at, and calls run_with inside EXPECT_EXIT, because
 * run_with never returns and would otherwise end the test program itself. What a test can compare
 * is therefore the child process's exit status and its standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <vector>

#include "app_context/context.hpp"
#include "startup/run.hpp"

namespace quorvel::startup {
namespace {

shell::Context minimal_context() {
  shell::Context context;
  context.identity.product_name = "Startup Test";
  context.identity.identifier = "com.quorvelhq.startup-test";
  shell::WindowConfig window;
  window.label = "main";
  window.url = "index.html";
  window.title = "Startup Test";
  context.windows.push_back(window);
  return context;
}

// Steps that build nothing of their own; each test replaces what it looks at.
StartupSteps quiet_steps() {
  return StartupSteps{
      .build_context = []() -> std::expected<shell::Context, std::string> { return minimal_context(); },
      .build_bridge_plugin = [] { return shell::PluginBuilder("ostrel").build(); },
      .manage_state = [](shell::Builder&) {},
      .command_handler = [](shell::Invocation&) { return false; },
  };
}

class StartupTest : public ::testing::Test {
 protected:
  // This style runs the test program again for the exit check instead of going on in a forked
  // copy, so run_with starts its thread in a fresh process. The test body before EXPECT_EXIT runs
  // again there too.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StartupTest, FailingContextBuilderLeavesOneLineAndExitStatus101) {
  StartupSteps steps = quiet_steps();
  steps.build_context = []() -> std::expected<shell::Context, std::string> {
    return std::unexpected(std::string("version `x`: not a version"));
  };
  // Eq compares the whole of standard error, so the test also fails if the builder's own text is
  // printed beside the line.
  EXPECT_EXIT(run_with(std::move(steps)), ::testing::ExitedWithCode(101),
              ::testing::Eq(std::string(app_context::kContextFailureLine) + "\n"));
}

// The context builder reports what it sees of its thread through the exit status: 0 when the
// thread is the start-up thread it must be (named, 8 MiB), else the number of the failed check.
TEST_F(StartupTest, ContextIsBuiltOnANamed8MiBThreadAfterTheBuilderIsComplete) {
  static std::vector<std::string> seen;
  static pid_t main_thread = 0;
  // Set again when the child re-runs this body, so the comparison below uses the child's own main
  // thread.
  main_thread = ::gettid();
  StartupSteps steps = quiet_steps();
  steps.build_bridge_plugin = [] {
    seen.push_back("bridge plugin");
    return shell::PluginBuilder("ostrel").build();
  };
  steps.manage_state = [](shell::Builder&) { seen.push_back("managed state"); };
  steps.build_context = []() -> std::expected<shell::Context, std::string> {
    if (seen != std::vector<std::string>{"bridge plugin", "managed state"}) std::_Exit(1);
    if (::gettid() == main_thread) std::_Exit(2);
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    if (stack != kStartupStackSize) std::_Exit(3);
    // The 14 characters of "create-context" and the terminating null take 15 of these 16 bytes.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) != kStartupThreadName) std::_Exit(4);
    // Ends the whole process from this thread while the main thread waits in its join, so the
    // shell's run is not reached.
    std::_Exit(0);
  };
  EXPECT_EXIT(run_with(std::move(steps)), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartupTest, ARunThatCannotStartIsFatal) {
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        run_with(quiet_steps());
      },
      ::testing::ExitedWithCode(101),
      ::testing::Eq(std::string("running the application failed: cannot open the display\n")));
}

}  // namespace
}  // namespace quorvel::startup
