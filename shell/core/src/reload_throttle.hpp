// When the web process ends (a crash, a kill, memory pressure) the window reloads its page so the
// till comes back by itself; but a page that brings its web process down as soon as it loads would
// then reload in a loop, spinning the machine and flashing the window. So a termination reloads
// the page only when the last reload is at least kInterval behind it; a termination sooner than
// that leaves the view as it is, until someone restarts the program.
//
//   ReloadThrottle throttle;
//   if (throttle.allow(std::chrono::steady_clock::now())) webkit_web_view_reload(view);
//
// The clock is the caller's, so tests give the times they need.
#pragma once

#include <chrono>
#include <optional>

namespace shell::internal {

class ReloadThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{10};

  // Whether a termination at `now` may reload the page; when it may, the next interval starts at
  // `now`. A refused termination does not move it.
  bool allow(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_reload_;
};

}  // namespace shell::internal
