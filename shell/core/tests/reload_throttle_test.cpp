// The rule of when a terminated web process may reload the page.
#include <gtest/gtest.h>

#include <chrono>

#include "reload_throttle.hpp"

namespace shell::internal {
namespace {

using std::chrono::milliseconds;

TEST(ReloadThrottle, ATerminationReloadsOnlyWhenTheLastReloadIsTenSecondsBehind) {
  // Times of successive terminations, from the clock's epoch: a steady clock may well be near it
  // (it often counts from boot), and the first termination must reload even then.
  struct Case {
    milliseconds at;
    bool reloads;
  };
  const Case cases[] = {
      {milliseconds(0), true},
      {milliseconds(3'000), false},
      {milliseconds(9'999), false},
      {milliseconds(10'000), true},
      // Within 10 s of the reload at 10 s, though 10 s after the refused one at 3 s.
      {milliseconds(15'000), false},
      {milliseconds(19'999), false},
      {milliseconds(20'000), true},
      {milliseconds(20'000), false},
      {milliseconds(95'000), true},
  };
  ReloadThrottle throttle;
  for (const Case& c : cases) {
    EXPECT_EQ(throttle.allow(ReloadThrottle::Clock::time_point(c.at)), c.reloads) << c.at.count() << " ms";
  }
}

}  // namespace
}  // namespace shell::internal
