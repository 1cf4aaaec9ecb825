// The printer's TCP client. Sockets are plain POSIX ones: the printer protocol is "open, write,
// close". The socket is non-blocking from the start and every wait goes through poll, so that both
// bounds hold exactly: the connect gets its time-out per address, and the write fails once it has
// waited the send time-out without the printer taking a byte. (SO_SNDTIMEO would not do: when it
// runs out after a partial write, Linux returns the partial count, and a stalled printer would
// cost two time-outs before the error shows.)
#include "quorvel/printer.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "escpos/receipt.hpp"
#include "os_error.hpp"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  ~Socket() {
    // Unsent bytes are still delivered after close: the kernel keeps them, and nothing the
    // printer could say back would change what we report.
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct AddrinfoDeleter {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrinfoList = std::unique_ptr<addrinfo, AddrinfoDeleter>;

// Resolves `host` the way the address text "{host}:{port}" reads: a bracketed IPv6 literal is taken
// as it stands, anything else (an IPv4 literal included, which the resolver answers without asking
// the network) goes to the system's resolver.
std::expected<AddrinfoList, std::string> resolve(std::string_view host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
    hints.ai_family = AF_INET6;
    hints.ai_flags |= AI_NUMERICHOST;
  }
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
  if (rc == EAI_SYSTEM) return std::unexpected(internal::os_error_description(errno));
  if (rc != 0) return std::unexpected(std::string(::gai_strerror(rc)));
  return AddrinfoList(list);
}

// Waits until `fd` can take more data, at most `timeout`: 0, ETIMEDOUT or the errno of poll.
int wait_writable(int fd, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd waiting{fd, POLLOUT, 0};
    int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready > 0) return 0;
    if (ready < 0 && errno != EINTR) return errno;
  }
}

// Connects to one address within `timeout`; the error is an errno value. The socket stays
// non-blocking.
std::expected<Socket, int> connect_within(const addrinfo& address, std::chrono::milliseconds timeout) {
  Socket socket(::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address.ai_protocol));
  if (socket.fd() < 0) return std::unexpected(errno);

  if (::connect(socket.fd(), address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    if (int failure = wait_writable(socket.fd(), timeout); failure != 0) return std::unexpected(failure);
    int failure = 0;
    socklen_t length = sizeof failure;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return std::unexpected(errno);
    if (failure != 0) return std::unexpected(failure);
  }

  return socket;
}

}  // namespace

std::expected<void, std::string> send_to_printer(std::string_view host, std::uint16_t port,
                                                 std::span<const std::uint8_t> bytes) {
  const std::string address_text = std::string(host) + ":" + std::to_string(port);

  auto addresses = resolve(host, port);
  if (!addresses) return std::unexpected("connect to " + address_text + " failed: " + addresses.error());
  std::optional<Socket> connection;
  std::string last_failure = "could not resolve to any addresses";
  for (const addrinfo* a = addresses->get(); a != nullptr; a = a->ai_next) {
    auto attempt = connect_within(*a, kPrinterConnectTimeout);
    if (attempt) {
      connection.emplace(std::move(*attempt));
      break;
    }
    last_failure = internal::os_error_description(attempt.error());
  }
  if (!connection) return std::unexpected("connect to " + address_text + " failed: " + last_failure);

  const std::string write_failed = "write to " + address_text + " failed: ";
  std::size_t written = 0;
  while (written < bytes.size()) {
    // MSG_NOSIGNAL: a printer that drops the connection must give an error text, not SIGPIPE.
    ssize_t n = ::send(connection->fd(), bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return std::unexpected(write_failed + "failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return std::unexpected(write_failed + internal::os_error_description(errno));
    if (int failure = wait_writable(connection->fd(), kPrinterSendTimeout); failure != 0) {
      return std::unexpected(write_failed + internal::os_error_description(failure));
    }
  }
  return {};
}

escpos::ReceiptRequest receipt_request(const PrintReceiptArgs& args) {
  escpos::ReceiptRequest request;
  request.store_name = args.store_name;
  request.order_id = args.order_id;
  request.lines = args.lines;
  request.tender_type = args.tender_type;
  request.header = args.header;
  request.footer = args.footer;
  request.unpaid_notice = args.unpaid_notice;
  request.tax_total = args.tax_total;
  request.total = args.total;
  request.opens_drawer = args.open_drawer.value_or(args.tender_type == escpos::kCashTender);
  return request;
}

std::expected<void, std::string> print_receipt(const PrintReceiptArgs& args) {
  return send_to_printer(args.printer_host, args.printer_port, escpos::build_receipt(receipt_request(args)));
}

std::expected<void, std::string> kick_cash_drawer(std::string_view printer_host, std::uint16_t printer_port) {
  return send_to_printer(printer_host, printer_port, escpos::kDrawerPulse);
}

}  // namespace quorvel
