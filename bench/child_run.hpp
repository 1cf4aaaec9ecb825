// Rounds of a benchmark each in a child process of its own, so that one round's threads, caches and
// memory high-water marks never reach the next; and the median of the rounds.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <vector>

namespace bench {

// Runs `round` (returning a trivially copyable Outcome) in a forked child and gives its outcome; the
// child ends with _exit, so its threads (and any back end it started) go with it. A child that fails,
// or runs past `alarm_seconds` (0: no limit), ends the benchmark with `on_failure`.
template <class Outcome, class Round, class Fail>
Outcome run_in_child(Round round, unsigned alarm_seconds, Fail on_failure) {
  static_assert(std::is_trivially_copyable_v<Outcome>);
  int fds[2];
  if (pipe(fds) != 0) on_failure("pipe");
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) on_failure("fork");
  if (pid == 0) {
    close(fds[0]);
    if (alarm_seconds > 0) alarm(alarm_seconds);
    Outcome out = round();
    if (write(fds[1], &out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Outcome out{};
  const bool got = read(fds[0], &out, sizeof out) == static_cast<ssize_t>(sizeof out);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) on_failure("a round failed");
  return out;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench
