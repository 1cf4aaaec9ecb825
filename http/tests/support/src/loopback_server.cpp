/*
 * Runs scripted HTTP/1.1 exchanges over plain loopback sockets, with one acceptor thread and one
 * thread per accepted connection. The acceptor polls the listening socket, registers each new
 * descriptor in open_fds_ and starts a thread that wraps it in a ServerConnection and calls the
 * handler. Requests are parsed out of pending_, which carries surplus bytes from one read to the
 * next, and are copied into the server's log once complete. The mutex guards the log, the open
 * descriptors and the thread list; stopping and the accepted count are atomics. Shutdown joins the
 * acceptor first, then wakes and joins the handlers.
 */
#include "http/testing/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace http::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Checked before each further read of a head, so pending_ can pass this by up to one 16 KiB buffer
// before the request is refused.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A deadline already passed gives 0, so poll checks once and returns; a negative timeout would
// make it wait forever. With 250 ms left the result is 250, and the upper clamp keeps the cast to
// int in range.
int millis_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1000 * 60));
}

// Waits for `events` on `fd` until `deadline`; false on timeout.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Error and hang-up conditions also make poll return a positive count, so true means the next
    // recv or send will not block, not that it will succeed.
    pollfd p{fd, events, 0};
    // Recomputed on each pass, so a wait interrupted by a signal resumes with the time that is
    // left rather than the full time.
    const int timeout = millis_until(deadline);
    const int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;
    if (n == 0 || (n < 0 && errno != EINTR)) return false;
  }
}

}  // namespace

bool header_names_equal(std::string_view a, std::string_view b) {
  // Names of different length compare unequal. Only A to Z are folded, by adding 32 ('A' is 65,
  // 'a' is 97), so the result does not depend on the locale.
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

std::size_t ReceivedRequest::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& h) { return header_names_equal(h.first, name); }));
}

const std::string* ReceivedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    // The pointer refers into this request's own headers, so it is valid only while the request
    // lives and its header list is unchanged.
    if (header_names_equal(h.first, name)) return &h.second;
  }
  return nullptr;
}

ServerConnection::ServerConnection(int fd, std::size_t index, LoopbackServer& server)
    : fd_(fd), index_(index), server_(server) {}

ServerConnection::~ServerConnection() { close(); }

void ServerConnection::close() {
  // Makes a second call harmless: a handler may close early and the destructor then does nothing.
  if (fd_ < 0) return;
  {
    // The descriptor leaves open_fds_ before it is closed. In the other order the kernel could
    // hand the same number to a new socket, and the server's destructor would shut that one down.
    std::lock_guard lock(server_.mutex_);
    std::erase(server_.open_fds_, fd_);
  }
  ::close(fd_);
  fd_ = -1;
}

std::optional<ReceivedRequest> ServerConnection::read_request() {
  if (fd_ < 0) return std::nullopt;
  const auto deadline = server_.deadline();
  // Appends one recv's worth of bytes to pending_; false on timeout, end of stream or error, which
  // the callers treat alike.
  auto fill = [&]() -> bool {
    if (!wait_fd(fd_, POLLIN, deadline)) return false;
    char buffer[16 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    return true;
  };

  std::size_t end;
  // The blank line may arrive split over several reads, so the whole buffer is searched again
  // after each one.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (pending_.size() > kMaxHead || !fill()) return std::nullopt;
  }
  // Copied out because the views below point into it, while pending_ is about to be cut and may
  // grow again for the body.
  const std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);

  ReceivedRequest request;
  request.connection = index_;
  std::string_view rest = head;
  const auto line_end = rest.find("\r\n");
  const std::string_view request_line = rest.substr(0, line_end);
  rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
  const auto sp1 = request_line.find(' ');
  const auto sp2 = request_line.rfind(' ');
  // The first and last spaces delimit the target: "GET /x HTTP/1.1" has them at 3 and 6, so the
  // target is the 2 characters from 4. With a single space both positions coincide and the line is
  // rejected.
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = request_line.substr(sp2 + 1);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
  }

  // Without a Content-Length the body is empty, and whatever follows the head stays in pending_ as
  // the start of the next request.
  std::size_t length = 0;
  if (const std::string* declared = request.header("Content-Length")) {
    auto [p, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), length);
    // The whole value must be digits that fit: "12x" stops before the end, and an empty or
    // overflowing value sets ec.
    if (ec != std::errc() || p != declared->data() + declared->size()) return std::nullopt;
  }
  while (pending_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  request.body = pending_.substr(0, length);
  // Leaves pipelined bytes in place: with length 5, "helloGET" gives the body "hello" and keeps
  // "GET".
  pending_.erase(0, length);
  // Recorded only after the body is complete, so a request cut short never shows up in requests().
  server_.record(request);
  return request;
}

bool ServerConnection::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  const auto deadline = server_.deadline();
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that would kill
    // the test process. MSG_DONTWAIT makes a full buffer report EAGAIN, so the waiting happens in
    // wait_fd, under the deadline.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_fd(fd_, POLLOUT, deadline)) return false;
      continue;
    }
    return false;
  }
  return true;
}

void ServerConnection::set_send_buffer(int bytes) {
  if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

bool ServerConnection::wait_peer_closed(std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  // The server's own deadline still applies when the caller's limit is longer.
  const auto deadline = std::min(Clock::now() + limit, server_.deadline());
  while (true) {
    if (!wait_fd(fd_, POLLIN, deadline)) return false;
    char buffer[16 * 1024];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0) return true;
    // An error other than "nothing to read" or an interrupted call, such as a reset, counts as the
    // peer being gone.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
}

LoopbackServer::LoopbackServer(Handler handler, std::size_t max_connections, std::chrono::milliseconds lifetime)
    : handler_(std::move(handler)), max_connections_(max_connections), deadline_(Clock::now() + lifetime) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t size = sizeof address;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Saved before close, which may overwrite errno.
    const std::string why = std::strerror(errno);
    ::close(listen_fd_);
    throw std::runtime_error("loopback listener: " + why);
  }
  // Binding to port 0 lets the kernel choose; getsockname has written the chosen port back into
  // address.
  port_ = ntohs(address.sin_port);
  // Started last, because the new thread reads the members set above.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
  stopping_ = true;
  // After this join no thread can add to handlers_ or open_fds_, so the lists taken below are
  // final.
  acceptor_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard lock(mutex_);
    // Handlers still waiting on a client that will never come back wake up now, not at the deadline.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    handlers.swap(handlers_);
  }
  // Joined without the lock, since a finishing handler takes the same mutex in close() and
  // record() and would deadlock.
  for (std::thread& t : handlers) t.join();
  ::close(listen_fd_);
}

std::string LoopbackServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackServer::record(const ReceivedRequest& request) {
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
}

void LoopbackServer::accept_loop() {
  while (!stopping_ && accepted_ < max_connections_ && Clock::now() < deadline_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short 20 ms wait lets the loop notice stopping_ and the deadline soon even when no
    // client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::size_t index = accepted_++;
    // Held until both lists are updated, so a handler that finishes at once cannot remove its
    // descriptor before it has been added.
    std::lock_guard lock(mutex_);
    open_fds_.push_back(fd);
    handlers_.emplace_back([this, fd, index] {
      ServerConnection connection(fd, index, *this);
      // An exception leaving a thread's function would terminate the process, so it is printed
      // instead. The connection is declared outside the try and closes itself afterwards.
      try {
        handler_(connection);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "loopback handler %zu threw: %s\n", index, e.what());
      }
    });
  }
}

std::string response(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string_view body) {
  // No header is added here, Content-Length included, so a test can declare a length that differs
  // from the body.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

std::string chunk(std::string_view data) {
  char size[32];
  // The size is in hex without padding: 26 bytes give "1a", and empty data gives "0\r\n\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

LoopbackServer::Handler serve_table(std::vector<std::string> wires) {
  return [wires = std::move(wires)](ServerConnection& c) {
    auto request = c.read_request();
    if (!request || request->target.size() < 2) return;
    std::size_t index = 0;
    const char* first = request->target.data() + 1;
    const char* last = request->target.data() + request->target.size();
    auto [end, failure] = std::from_chars(first, last, index);
    // The digits must reach the end of the target: "/12" selects entry 12, while "/12x" or an
    // index past the table sends nothing and the connection closes on return.
    if (failure == std::errc() && end == last && index < wires.size()) c.send(wires[index]);
  };
}

void Signal::post() {
  std::lock_guard lock(mutex_);
  ++count_;
  changed_.notify_all();
}

bool Signal::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before sleeping, so an earlier post is not lost, and spurious wake-ups
  // are ignored.
  if (!changed_.wait_for(lock, limit, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // Bound with port 0 and without listen(), which is what makes connection attempts fail.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::runtime_error("refusing port: " + std::string(std::strerror(errno)));
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace http::testing
