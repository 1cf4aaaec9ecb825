// The development back end (tools/dev-backend) as a child process of a C++ test: the store back end,
// the sync service, its control API and the receipt-printer double, each on a free loopback port,
// with the state in memory unless a folder is given.
//
//   auto backend = test_support::DevBackend::start({.seed = "empty"});
//   ASSERT_TRUE(backend) << backend.error();
//   auto armed = backend->control("POST", "/faults", R"({"server":"api","kind":"status","status":503})");
//   ASSERT_TRUE(armed && armed->status == 200);
//   ... the code under test against backend->api_url() and backend->sync_url() ...
//
// The back end runs on the node that CMake found when the build was configured, from this checkout's
// tools/dev-backend, whose packages `npm ci` must have installed. It stops when its standard input
// closes: stop() closes it and waits (killing the child if it does not go in time), and so does the
// destructor; a test that crashes closes it too, by ending.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "json/error.hpp"
#include "json/value.hpp"

namespace test_support {

// How often a test's wait (test_support::eventually) asks again when its condition asks the back
// end's control API, or a client that works against the back end: rarer than the default, so that
// the asking does not crowd the back end and the client out of a small machine.
inline constexpr std::chrono::milliseconds kBackendPoll{2};

struct DevBackendOptions {
  // The seed of the fresh state ("demo", "large" or "empty"); absent: the back end's own default.
  std::optional<std::string> seed{};
  // A folder to keep the state in; absent: in memory only.
  std::optional<std::string> state_dir{};
  // The path the sync service is served under; starts and ends with "/".
  std::string sync_base = "/";
  // More options of the back end's command line.
  std::vector<std::string> extra_args{};
  // How long the back end may take to give its ports.
  std::chrono::milliseconds start_limit{20'000};
};

struct DevBackendPorts {
  std::uint16_t api = 0;
  std::uint16_t sync = 0;
  std::uint16_t control = 0;
  std::optional<std::uint16_t> printer{};  // absent when started with --no-printer
};

struct ControlReply {
  std::uint16_t status = 0;
  std::string body;

  // The body read as JSON.
  json::Result<json::Value> json() const;
};

class DevBackend {
 public:
  // Spawns the back end and waits for the first line of its standard output, the ports it listens
  // on. The error tells why it did not start (its own messages go to the test's standard error).
  static std::expected<DevBackend, std::string> start(DevBackendOptions options = {});

  DevBackend(DevBackend&& other) noexcept;
  DevBackend& operator=(DevBackend&& other) noexcept;
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;
  ~DevBackend();

  const DevBackendPorts& ports() const { return ports_; }
  // "http://127.0.0.1:<port>"; the sync one with the base path, less its last "/".
  std::string api_url() const;
  std::string sync_url() const;
  std::string control_url() const;
  // The child's process id; -1 once it has been stopped.
  pid_t pid() const { return pid_; }

  // One request to the control API (see tools/dev-backend/README.md), `body_json` sent as
  // application/json when it is not empty. Any status is a reply; the error is for a request that
  // got none within `limit`.
  std::expected<ControlReply, std::string> control(std::string_view method, std::string_view path,
                                                   std::string_view body_json = {},
                                                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Closes the child's standard input and waits up to `limit` for it to exit, then kills it. Gives
  // its exit status (128 + the signal's number when a signal ended it); later calls give the same.
  std::expected<int, std::string> stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  // A pipe end that closes when its owner goes.
  class Fd {
   public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset();

   private:
    int fd_ = -1;
  };

  DevBackend(pid_t pid, Fd to_stdin, Fd from_stdout, DevBackendPorts ports, std::string sync_base, http::Client client);

  pid_t pid_ = -1;  // -1 once reaped, or moved from
  Fd stdin_;
  Fd stdout_;
  int exit_status_ = -1;
  DevBackendPorts ports_{};
  std::string sync_base_;
  http::Client client_;
};

}  // namespace test_support
