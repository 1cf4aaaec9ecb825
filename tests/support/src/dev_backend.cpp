/*
 * Runs the development back end as a node child process and speaks to its control server over
 * HTTP. start() opens two pipes, spawns the child and reads the ports from the first line it
 * prints. The DevBackend it returns owns the pid and the parent's pipe ends; a move hands them on
 * and leaves the source without a child. control() blocks the calling thread for one request and
 * its reply. stop() closes the child's standard input, waits, and kills the child if the limit
 * passes; the destructor and move assignment go through it too.
 */
#include "test_support/dev_backend.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/try.hpp"
#include "json/convert.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

extern char** environ;

namespace test_support {

namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// An exit status as the shell gives it: the code, or 128 + the signal's number.
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child that stop() had to kill with SIGKILL (signal 9) gives 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Waits for the child to exit until `deadline`; true once it has been reaped into `status`.
bool reap_until(pid_t pid, Clock::time_point deadline, int& status) {
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    // waitpid gives 0 while the child still runs. An error other than EINTR ends the wait at once
    // with false, since asking again would not help.
    if (done == pid || (done < 0 && errno != EINTR)) return done == pid;
    // Checked after waitpid, so even a limit of zero looks at the child once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The first line the child writes, without its newline; an error when its output ends first or the
// deadline passes.
std::expected<std::string, std::string> read_first_line(int fd, Clock::time_point deadline) {
  std::string text;
  for (;;) {
    // Looked for before the deadline, so a line that is already complete is returned even if time
    // has just run out. Text after the newline is dropped.
    if (auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as none. This also keeps
    // a negative timeout from poll, which would then wait without end.
    if (left.count() <= 0) return std::unexpected("gave no ports in time");
    pollfd ready{.fd = fd, .events = POLLIN, .revents = 0};
    int polled = poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled < 0) return std::unexpected(errno_text("poll", errno));
    if (polled == 0) continue;
    char chunk[4096];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno_text("read", errno));
    // A read of 0 means that no write end is open any more, as when the child has exited.
    if (n == 0) return std::unexpected("closed its output before it gave its ports");
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

json::Result<std::uint16_t> port_of(const json::Object& ports, std::string_view name) {
  const json::Value* value = ports.find(name);
  if (value == nullptr) return json::fail("missing field `" + std::string(name) + "`");
  return json::get_int<std::uint16_t>(*value);
}

json::Result<DevBackendPorts> parse_ports(std::string_view line) {
  QUORVEL_TRY_ASSIGN(json::Value value, json::parse_value(line));
  QUORVEL_TRY_ASSIGN(const json::Object* object, json::get_object(value, "the ports"));
  DevBackendPorts ports;
  QUORVEL_TRY_ASSIGN(ports.api, port_of(*object, "api"));
  QUORVEL_TRY_ASSIGN(ports.sync, port_of(*object, "sync"));
  QUORVEL_TRY_ASSIGN(ports.control, port_of(*object, "control"));
  // The printer port may be missing or null and then stays unset; the other three ports are
  // required.
  if (const json::Value* printer = object->find("printer"); printer != nullptr && !printer->is_null()) {
    QUORVEL_TRY_ASSIGN(ports.printer, json::get_int<std::uint16_t>(*printer));
  }
  return ports;
}

std::vector<std::string> command_line(const DevBackendOptions& options) {
  // Port 0 leaves the choice of a free port to the system, so back ends of tests running at once
  // do not collide. The ports chosen come back in the child's first line.
  std::vector<std::string> args = {QUORVEL_TEST_NODE, QUORVEL_DEV_BACKEND_CLI,
                                   "--state",         options.state_dir.value_or("none"),
                                   "--api-port",      "0",
                                   "--sync-port",     "0",
                                   "--control-port",  "0",
                                   "--printer-port",  "0"};
  if (options.seed) {
    args.push_back("--seed");
    args.push_back(*options.seed);
  }
  if (options.sync_base != "/") {
    args.push_back("--sync-base");
    args.push_back(options.sync_base);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  return args;
}

// The client and request are taken by value, so they live in the coroutine's frame while it is
// suspended. Only a failed exchange is an error: a 404 is an ordinary reply.
runtime::Task<std::expected<ControlReply, http::Error>> exchange(http::Client client, http::Request request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await http::read_all(response->take_body());
  if (!body) co_return std::unexpected(body.error());
  ControlReply reply;
  reply.status = response->status();
  reply.body.assign(body->begin(), body->end());
  co_return reply;
}

std::string origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

json::Result<json::Value> ControlReply::json() const { return json::parse_value(body); }

DevBackend::Fd& DevBackend::Fd::operator=(Fd&& other) noexcept {
  // Without this check a self-assignment would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void DevBackend::Fd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::expected<DevBackend, std::string> DevBackend::start(DevBackendOptions options) {
  std::string_view node = QUORVEL_TEST_NODE;
  // CMake stores a value ending in -NOTFOUND when a search for a program fails.
  if (node.empty() || node.ends_with("-NOTFOUND")) {
    return std::unexpected("node was not found when the build was configured");
  }
  // Made before the child is spawned, so a failure here leaves no process to stop.
  auto client = http::Client::create({.proxy = http::ProxySettings{}});
  if (!client) return std::unexpected("the HTTP client did not start: " + client.error().message());

  int to_child[2];
  int from_child[2];
  // Close-on-exec matters for other children of this process: one that inherited the write end of
  // this pipe would hold it open, and stop() could not signal end of input. Each end goes into an
  // Fd at once, so the early returns below close it.
  if (pipe2(to_child, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2", errno));
  Fd child_stdin(to_child[0]);
  Fd to_stdin(to_child[1]);
  if (pipe2(from_child, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2", errno));
  Fd from_stdout(from_child[0]);
  Fd child_stdout(from_child[1]);

  // dup2 clears close-on-exec on the child's copies only; every other end closes at exec.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, child_stdin.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, child_stdout.get(), STDOUT_FILENO);
  std::vector<std::string> args = command_line(options);
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn is done.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) return std::unexpected(errno_text("posix_spawn of node", spawned));
  child_stdin.reset();
  // If the parent kept this write end, read_first_line would not see the output end when the child
  // dies and would wait for the deadline.
  child_stdout.reset();
  // From here on the object owns the child, so every way out of start() either hands it over or
  // stops it.
  DevBackend backend(pid, std::move(to_stdin), std::move(from_stdout), {}, options.sync_base, std::move(*client));

  auto line = read_first_line(backend.stdout_.get(), Clock::now() + options.start_limit);
  std::optional<json::Result<DevBackendPorts>> ports;
  if (line) ports = parse_ports(*line);
  if (ports && *ports) {
    backend.ports_ = **ports;
    return backend;
  }
  // With a line in hand, ports is set and holds an error, so reading that error is valid.
  std::string why = !line ? line.error() : "gave no ports but `" + *line + "`: " + ports->error().display();
  auto status = backend.stop(std::chrono::milliseconds(2000));
  if (status) why += " (exit status " + std::to_string(*status) + ")";
  return std::unexpected("the development back end " + why +
                         "; its own messages are above (has `npm ci` run in tools/dev-backend?)");
}

DevBackend::DevBackend(pid_t pid, Fd to_stdin, Fd from_stdout, DevBackendPorts ports, std::string sync_base,
                       http::Client client)
    : pid_(pid),
      stdin_(std::move(to_stdin)),
      stdout_(std::move(from_stdout)),
      ports_(ports),
      sync_base_(std::move(sync_base)),
      client_(std::move(client)) {}

DevBackend::DevBackend(DevBackend&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      exit_status_(other.exit_status_),
      ports_(other.ports_),
      sync_base_(std::move(other.sync_base_)),
      client_(other.client_) {}

// The child held so far is stopped first; overwriting its pid would leave nobody to reap it.
DevBackend& DevBackend::operator=(DevBackend&& other) noexcept {
  if (this != &other) {
    (void)stop();
    pid_ = std::exchange(other.pid_, -1);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    exit_status_ = other.exit_status_;
    ports_ = other.ports_;
    sync_base_ = std::move(other.sync_base_);
    client_ = other.client_;
  }
  return *this;
}

DevBackend::~DevBackend() { (void)stop(); }

std::string DevBackend::api_url() const { return origin(ports_.api); }
std::string DevBackend::control_url() const { return origin(ports_.control); }
std::string DevBackend::sync_url() const {
  std::string base = sync_base_;
  // A base of "/svc/" becomes "/svc", and "/" becomes nothing, so a path can be appended without a
  // double slash.
  if (base.ends_with('/')) base.pop_back();
  return origin(ports_.sync) + base;
}

std::expected<ControlReply, std::string> DevBackend::control(std::string_view method, std::string_view path,
                                                             std::string_view body_json,
                                                             std::chrono::milliseconds limit) const {
  http::Headers headers;
  std::optional<http::Bytes> body;
  // An empty body_json sends no body and no Content-Type.
  if (!body_json.empty()) {
    headers.emplace_back("Content-Type", "application/json");
    body.emplace(body_json.begin(), body_json.end());
  }
  http::Request request(std::string(method), control_url() + std::string(path), std::move(headers), std::move(body));
  // The result is nested: the outer level is empty when the limit passes, the inner one holds the
  // HTTP client's error.
  auto reply = runtime::block_on(runtime::with_timeout(exchange(client_, std::move(request)), limit));
  std::string what = std::string(method) + " " + std::string(path);
  if (!reply) return std::unexpected(what + ": no reply in " + std::to_string(limit.count()) + " ms");
  if (!*reply) return std::unexpected(what + ": " + (*reply).error().message());
  return std::move(**reply);
}

std::expected<int, std::string> DevBackend::stop(std::chrono::milliseconds limit) {
  // A stopped back end gives its remembered status again; a negative status means there is none to
  // give.
  if (pid_ < 0) {
    if (exit_status_ < 0) return std::unexpected("no back end runs here");
    return exit_status_;
  }
  // The child sees the end of its input and can shut down by itself.
  stdin_.reset();
  int status = 0;
  if (!reap_until(pid_, Clock::now() + limit, status)) {
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this wait needs no deadline; it is repeated only when a signal
    // interrupts it.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Kept open until the child is gone, so that its last writes do not meet a broken pipe.
  stdout_.reset();
  // Once reaped, the number may be given to another process, which a later kill would hit.
  pid_ = -1;
  exit_status_ = exit_code_of(status);
  return exit_status_;
}

}  // namespace test_support
