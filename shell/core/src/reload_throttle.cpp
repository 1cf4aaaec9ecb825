#include "reload_throttle.hpp"

namespace shell::internal {

bool ReloadThrottle::allow(Clock::time_point now) {
  // A time before the last reload cannot come from a steady clock; it counts as too soon.
  if (last_reload_ && now - *last_reload_ < kInterval) return false;
  last_reload_ = now;
  return true;
}

}  // namespace shell::internal
