// Waiting in a test for what another thread makes true: eventually() asks a condition again and
// again until it holds or a time limit has passed, and says which.
//
//   ASSERT_TRUE(test_support::eventually([&] { return mutex.waiter_count() == 1; }));
//   EXPECT_TRUE(test_support::eventually([&] { return rows("t0") == 500; }, 30s, 2ms));
//
// The default limit only bounds how long a failing test hangs, so it is generous: a passing test on
// a loaded two-core machine must never meet it. A test that expects a condition NOT to come true
// waits out the whole limit, and so passes a short one of its own.
#pragma once

#include <chrono>
#include <thread>

namespace test_support {

inline constexpr std::chrono::milliseconds kEventuallyLimit = std::chrono::seconds(10);
// Short enough that a waiting test sees the change at once; a condition that asks something costly
// (the development back end's control API, say) is given a longer poll by its caller.
inline constexpr std::chrono::microseconds kEventuallyPoll{100};

// Whether `pred` holds within `limit`, asked every `poll`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::microseconds poll = kEventuallyPoll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace test_support
