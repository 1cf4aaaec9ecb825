// One run of ostrel-sync as its tests drive it: a child process fed commands on its standard input,
// its standard output read line by line as the lines come, its standard error kept in a file and
// read once the process has ended, by its own end or by SIGKILL.
//
//   Tool tool({"--db", db, "--endpoint", url, "--token", token, "--no-connect"}, dir / "stderr");
//   EXPECT_EQ(tool.ask("query SELECT 1"), R"({"rows":[[1]]})");
//   tool.close_input();
//   EXPECT_EQ(tool.finish(), 0);
//
// REQUIRES: OSTREL_SYNC_PATH names the tool's executable (the test target defines it).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel_sync::testing {

class Tool {
 public:
  Tool(const std::vector<std::string>& arguments, const std::filesystem::path& stderr_file)
      : stderr_file_(stderr_file) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err, STDERR_FILENO);
      ::close(in[0]);
      ::close(in[1]);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(OSTREL_SYNC_PATH));
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(OSTREL_SYNC_PATH, argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  ~Tool() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(input_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void close_input() {
    ::close(input_);
    input_ = -1;
  }

  // The next line of standard output, or nothing at its end or after `silence_ms` of silence.
  std::optional<std::string> line(int silence_ms = 10'000) {
    for (;;) {
      // Only the bytes read since the last look can hold the line's end: a reply of many rows
      // arrives in many reads, and searching it whole after each would cost its square.
      if (std::size_t end = buffer_.find('\n', searched_); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        searched_ = 0;
        all_output_ += line + "\n";
        return line;
      }
      searched_ = buffer_.size();
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, silence_ms) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The next line that is not a status line; the status lines read on the way are kept.
  std::string answer() {
    for (;;) {
      std::optional<std::string> next = line();
      if (!next) return "<no answer>";
      if (!next->starts_with(R"({"status":)")) return *next;
      statuses.push_back(*next);
    }
  }
  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }
  // The answer to "status", told apart from the changes printed meanwhile by a query sent after it:
  // the last status line before the query's answer is the reply, or a change as new as the reply.
  std::string ask_status() {
    send("status");
    send("query SELECT 'after status'");
    const std::size_t before = statuses.size();
    if (answer() != R"({"rows":[["after status"]]})" || statuses.size() == before) return "<no status>";
    std::string reply = statuses.back();
    statuses.resize(before);
    return reply;
  }
  // Waits for a status line that nobody asked for, after those already read, to satisfy `pred`.
  template <class Pred>
  bool printed_status(std::size_t seen, Pred pred) {
    for (;;) {
      for (; seen < statuses.size(); ++seen) {
        if (pred(statuses[seen])) return true;
      }
      std::optional<std::string> next = line();
      if (!next || !next->starts_with(R"({"status":)")) return false;
      statuses.push_back(*next);
    }
  }

  // Reads the rest of standard output into `rest`, then waits for the exit status (-1 when the
  // process was killed or did not end in time).
  int finish() {
    while (std::optional<std::string> next = line()) rest.push_back(*next);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) return -1;
      ::usleep(1000);
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    read_errors();
    return status_;
  }

  // Ends the process with SIGKILL where it stands: nothing of it runs after the signal, so what
  // it left on disk is what a power cut would have left. True when the signal is what ended it
  // (false when it had ended already).
  bool kill_now() {
    if (pid_ <= 0 || status_ >= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return false;
    status_ = 128;
    read_errors();
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  std::vector<std::string> statuses;
  std::vector<std::string> rest;
  std::string errors;
  std::string all_output_;

 private:
  void read_errors() {
    std::ifstream err(stderr_file_);
    errors.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
  }

  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
  int input_ = -1, output_ = -1;
  std::string buffer_;
  std::size_t searched_ = 0;  // the bytes at the front of buffer_ known to hold no line break
  int status_ = -1;
};

}  // namespace ostrel_sync::testing
