/*
 * Runs the start-up in child processes and judges it by exit status and, for failures, by what it
 * wrote to standard error. Every test takes the quiet parts, swaps in a context builder or other
 * hooks where needed, and hands them to run_with inside EXPECT_EXIT, so the test runner itself
 * survives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app_context/context.hpp"
#include "quorvel/run.hpp"

namespace quorvel {
namespace {

// Only the display test gets as far as using this context; the others replace build_context.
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

// Parts that build nothing of their own; each test replaces what it looks at.
StartupParts quiet_parts() {
  return StartupParts{
      .build_context = [] { return minimal_context(); },
      .build_bridge_plugin = [] { return shell::PluginBuilder("ostrel").build(); },
      .manage_state = [](shell::Builder&) {},
      .command_handler = [](shell::Invocation&) { return false; },
  };
}

class StartupTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child and runs the test body again
  // up to the death statement, instead of continuing from a bare fork.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(StartupTest, FailingContextBuilderLeavesOneLineAndExitStatus101) {
  StartupParts parts = quiet_parts();
  // The return type is spelled out because a lambda that only throws would deduce void.
  parts.build_context = []() -> shell::Context { throw std::runtime_error("bad constant"); };
  // Eq compares the whole of standard error, so an extra line, or the exception's own text, fails
  // the test.
  EXPECT_EXIT(run_with(std::move(parts)), ::testing::ExitedWithCode(101),
              ::testing::Eq(std::string(kContextFailureLine) + "\n"));
}

// The context builder reports what it sees of its thread through the exit status: 0 when the
// thread is the start-up thread it must be (named, 8 MiB), else the number of the failed check.
TEST_F(StartupTest, ContextIsBuiltOnANamed8MiBThreadAfterTheBuilderIsComplete) {
  static std::vector<std::string> steps;
  static pid_t main_thread = 0;
  // Runs again in the re-executed child, so the id compared below is that of the child's main
  // thread.
  main_thread = ::gettid();
  StartupParts parts = quiet_parts();
  parts.build_bridge_plugin = [] {
    steps.push_back("bridge plugin");
    return shell::PluginBuilder("ostrel").build();
  };
  parts.manage_state = [](shell::Builder&) { steps.push_back("managed state"); };
  parts.build_context = []() -> shell::Context {
    // Comparing the whole vector catches a step that is missing, repeated or out of order.
    if (steps != std::vector<std::string>{"bridge plugin", "managed state"}) std::_Exit(1);
    if (::gettid() == main_thread) std::_Exit(2);
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
    if (stack != kStartupStackSize) std::_Exit(3);
    // Linux limits thread names to 16 bytes, terminator included.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    if (std::string(name) != kStartupThreadName) std::_Exit(4);
    std::_Exit(0);
  };
  EXPECT_EXIT(run_with(std::move(parts)), ::testing::ExitedWithCode(0), "");
}

TEST_F(StartupTest, ARunThatCannotStartIsFatal) {
  // The variables are unset inside the statement, so only the child loses its display.
  EXPECT_EXIT(
      {
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        run_with(quiet_parts());
      },
      ::testing::ExitedWithCode(101), ::testing::Eq(std::string("running the application failed: cannot open the display\n")));
}

}  // namespace
}  // namespace quorvel
