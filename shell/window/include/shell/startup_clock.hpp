// The start-up report's clock and the page script that reports the first contentful paint, shared
// by the shell's test probes (test_probes.hpp) and the start-up benchmark's platform floor
// (bench/startup_floor.cpp), so that both programs take their figures the same way. Header only,
// and free of GTK and WebKit: the floor links nothing of the shell.
#pragma once

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace shell::startup_clock {

// The script message handler the paint report posts to.
inline constexpr const char* kPaintHandler = "quorvelPaint";

// Posts the first contentful paint once the page has one, as JSON {"origin": the page's time
// origin, "paint": the paint entry's start time}. The observer's buffered flag hands over an entry
// made before it was attached; nothing here runs on the page's own path to the paint.
inline constexpr const char* kPaintScript = R"js((function reportFirstPaint() {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvelPaint;
  if (!channel) return;
  let sent = false;
  const send = (entry) => {
    if (sent) return;
    sent = true;
    channel.postMessage(JSON.stringify({ origin: performance.timeOrigin, paint: entry.startTime }));
  };
  const look = () => {
    const entry = performance.getEntriesByName('first-contentful-paint')[0];
    if (entry) send(entry); else setTimeout(look, 5);
  };
  if (typeof PerformanceObserver === 'function' && (PerformanceObserver.supportedEntryTypes || []).includes('paint')) {
    new PerformanceObserver((list, observer) => {
      const entry = list.getEntriesByName('first-contentful-paint')[0];
      if (entry) { observer.disconnect(); send(entry); }
    }).observe({ type: 'paint', buffered: true });
  } else {
    look();
  }
})();)js";

// Now, in milliseconds since the epoch.
inline double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

inline double clock_ms(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

// When this process started, in milliseconds since the epoch: the kernel's start time (field 22 of
// /proc/self/stat, clock ticks since boot) moved onto the wall clock. Empty when unreadable.
inline std::optional<double> kernel_start_epoch_ms() {
  std::ifstream file("/proc/self/stat");
  std::string stat;
  std::getline(file, stat);  // one line
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  // After the name: state is field 3 of the line, start time field 22.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  if (!fields) return std::nullopt;
  const double ticks = std::strtod(field.c_str(), nullptr);
  const double since_boot = clock_ms(CLOCK_BOOTTIME);
  const double now = clock_ms(CLOCK_REALTIME);
  return now - (since_boot - ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
}

}  // namespace shell::startup_clock
