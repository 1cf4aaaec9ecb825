/*
 * Spawns a program with its stderr redirected to a temporary file, waits for it to end, then reads
 * the file back. A file, unlike a pipe, has no small buffer to fill and block the child, so
 * reading can wait until the exit. When the child cannot be run or waited for, status stays -1 and
 * errors holds the reason, so such an outcome never counts as clean.
 */
#include "base_test/child_process.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace base_test {

bool ChildOutcome::clean_exit() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0 && errors.empty(); }

ChildOutcome run_child(const std::string& path, const std::vector<std::string>& arguments) {
  std::vector<char*> argv = {const_cast<char*>(path.c_str())};
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  ChildOutcome out;
  std::FILE* err = std::tmpfile();
  if (err == nullptr) {
    out.errors = "no temporary file for the child's stderr";
    return out;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), STDERR_FILENO);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    out.errors = "could not start " + path;
  } else if (waitpid(pid, &out.status, 0) != pid) {
    out.status = -1;
    out.errors = "waitpid failed";
  } else {
    out.took = std::chrono::steady_clock::now() - start;
    // The child's duplicated descriptor shares this file's offset, which now stands at the end of
    // its output.
    std::rewind(err);
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, err)) out.errors.append(buffer, n);
  }
  std::fclose(err);
  return out;
}

std::string describe_status(int status) {
  if (status == -1) return "not run";
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace base_test
