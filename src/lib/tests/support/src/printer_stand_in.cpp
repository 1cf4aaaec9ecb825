/*
 * Runs the loopback TCP peers that the printer tests connect to. Each object binds a free port in
 * its constructor, and those that must act on connections do so on a thread of their own, which
 * the destructor joins before closing the listening socket. Waits on those threads are bounded by
 * kPatience. A failed setup call ends the whole test process, since without its socket no test
 * result would mean anything.
 */
#include "quorvel/testing/printer_stand_in.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace quorvel::testing {
namespace {

// Call it directly after the failing call, as perror reads errno.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket bound to 127.0.0.1 on a free port.
int bound_socket(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  sockaddr_in address = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("bind");
  socklen_t length = sizeof address;
  // Port 0 let the kernel choose, so the number has to be read back.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) die("getsockname");
  *port = ntohs(address.sin_port);
  return fd;
}

constexpr int kPatience = 10000;  // ms

// Also true on hang-up or error, which poll reports unasked; the read that follows then finds the
// end. An interrupted wait restarts with the full time-out.
bool readable_within(int fd, int timeout_ms) {
  pollfd waiting{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

}  // namespace

PrinterStandIn::PrinterStandIn() {
  listener_ = bound_socket(&port_);
  // Listening starts before the thread does, so a client may connect as soon as the constructor
  // returns.
  if (::listen(listener_, 4) != 0) die("listen");
  reader_ = std::thread([this] {
    // Bounded waits, so that a test whose client never comes fails instead of hanging.
    if (!readable_within(listener_, kPatience)) return;
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    char buffer[4096];
    while (readable_within(connection, kPatience)) {
      ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes_.insert(bytes_.end(), buffer, buffer + n);
    }
    ::close(connection);
  });
}

PrinterStandIn::~PrinterStandIn() {
  if (reader_.joinable()) reader_.join();
  ::close(listener_);
}

std::vector<std::uint8_t> PrinterStandIn::received() {
  // The join puts the reader's last write to bytes_ before the move below; until then the vector
  // belongs to the thread.
  if (reader_.joinable()) reader_.join();
  return std::move(bytes_);
}

SilentListener::SilentListener(Mode mode, int backlog) {
  listener_ = bound_socket(&port_);
  if (::listen(listener_, backlog) != 0) die("listen");
  if (mode == Mode::kResetAfterFirstBytes) {
    acceptor_ = std::thread([this] {
      for (;;) {
        if (!readable_within(listener_, kPatience)) return;
        int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        // Once data has come the client is surely past its connect: the reset hits its write.
        char first[1024];
        if (readable_within(connection, kPatience)) (void)!::read(connection, first, sizeof first);
        linger reset{1, 0};  // close with RST rather than FIN
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(connection);
      }
    });
  }
}

SilentListener::~SilentListener() {
  ::shutdown(listener_, SHUT_RDWR);
  // The shutdown above wakes an acceptor waiting in poll, and its accept then fails and ends the
  // loop. Closing only after the join keeps the descriptor from being reused under the thread.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  for (int fd : fillers_) ::close(fd);
}

bool SilentListener::fill_accept_queue() {
  using namespace std::chrono_literals;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) die("socket");
    // Kept open until the destructor.
    fillers_.push_back(fd);
    sockaddr_in address = loopback(port_);
    // Completed at once, so this connection took a place in the queue; try another.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) continue;
    if (errno != EINPROGRESS) die("connect");
    pollfd waiting{fd, POLLOUT, 0};
    // On loopback a handshake that is answered completes at once; one that is still pending after
    // half a second had its SYN dropped.
    if (::poll(&waiting, 1, 500) == 0) return true;
  }
  return false;
}

ClosedPort::ClosedPort() { socket_ = bound_socket(&port_); }

ClosedPort::~ClosedPort() { ::close(socket_); }

}  // namespace quorvel::testing
