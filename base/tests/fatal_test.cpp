// The two ends of a fatal error, in a child process each: the line it leaves and how the process
// ends, with what the program had written before it.
#include "base/fatal.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

namespace {

TEST(FatalDeathTest, WritesTheMessageAsOneLineThenEndsAsAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Buffered output of the program comes out ahead of the message (standard error made buffered
  // shows that it is flushed first; unbuffered it would be written at once anyway).
  const auto die = [](base::FatalEnd end) {
    static char buffer[256];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    std::fputs("written before; ", stderr);
    base::fatal("the invariant broke: 7", end);
  };
  EXPECT_EXIT(die(base::FatalEnd::kAbort), testing::KilledBySignal(SIGABRT),
              "^written before; the invariant broke: 7\n$");
  EXPECT_EXIT(die(base::FatalEnd::kExit101), testing::ExitedWithCode(101),
              "^written before; the invariant broke: 7\n$");
}

}  // namespace
